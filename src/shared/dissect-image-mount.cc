// Mounting a dissected image's partitions as one tree, or as detached mounts.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/loop.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "alloc-util.h"
#include "blockdev-util.h"
#include "chase.h"
#include "dissect-image.h"
#include "extension-util.h"
#include "fd-util.h"
#include "find-executable.h"
#include "format-util.h"
#include "log.h"
#include "mkdir.h"
#include "mount-util.h"
#include "mountpoint-util.h"
#include "namespace-util.h"
#include "os-util.h"
#include "process-util.h"
#include "resize-fs.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"

namespace {

// A shift that maps something: root mapped onto itself over the whole range is no shift.
bool uid_shift_applies(uid_t uid_shift, uid_t uid_range) {
        // For example, a shift of 0 with a range of 65536 does apply, because it maps only part of
        // the ids. A shift of UID_INVALID does not, whatever the range; callers in this file pass
        // it to ask for no shift.
        return uid_is_valid(uid_shift) && !(uid_shift == 0 && uid_range == UID_INVALID);
}

// Checks the file system behind node_fd before it is mounted writable. The result is 0 both after
// a good check and when the check could not run for a reason that says nothing about the file
// system, such as a missing fsck program. -EUCLEAN is kept for an exit status that reports damage;
// a failed fork or wait is also returned as an error.
int run_fsck(int node_fd, const char *fstype) {
        int r = fsck_exists_for_fstype(fstype);
        if (r == 0) {
                log_debug("Not checking partition %s, as fsck for %s does not exist.", format_proc_fd_path(node_fd).buf,
                          fstype);
                return 0;
        }
        if (r < 0)
                log_debug_errno(r, "Couldn't determine whether fsck for %s exists, proceeding anyway.", fstype);

        pid_t pid = 0;
        // fsck receives the device as a path that goes through this descriptor. The child closes
        // the others but has to keep this one open, also across the exec, or the path would lead
        // nowhere.
        int keep[] = {node_fd};
        r = safe_fork_full("(fsck)", nullptr, keep, 1,
                           FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | FORK_DEATHSIG_SIGTERM | FORK_REARRANGE_STDIO |
                                   FORK_RLIMIT_NOFILE_SAFE | FORK_CLOEXEC_OFF,
                           &pid);
        if (r < 0)
                return log_debug_errno(r, "Failed to fork off fsck: %m");
        if (r == 0) {
                // -a repairs without asking, which the child needs as it has no one to answer its
                // questions; -T leaves out the title line.
                execlp("fsck", "fsck", "-aT", format_proc_fd_path(node_fd).buf, nullptr);
                // Reached only when the exec failed. The log is opened again because the fork
                // closed all descriptors except the node's. Status 8 has neither of the bits the
                // parent refuses on, so a missing fsck binary does not prevent the mount.
                log_open();
                log_debug_errno(errno, "Failed to execl() fsck: %m");
                _exit(8);
        }

        int exit_status = wait_for_terminate_and_check("fsck", pid, WaitFlags(0));
        if (exit_status < 0)
                return log_debug_errno(exit_status, "Failed to fork off fsck: %m");
        // The status is a bit mask. 0 means no errors and 1 means errors that were corrected, so
        // both pass. 8 is only logged, since 8 & 6 is 0; 12 is refused, since 12 & 6 is 4.
        if (exit_status > 1) {
                log_debug("fsck failed with exit status %i.", exit_status);
                if ((exit_status & (2 | 4)) != 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EUCLEAN), "File system is corrupted, refusing.");
                log_debug("Ignoring fsck error.");
        }
        return 0;
}

// Whether the node (not a decrypted one) is a loop device or one of its partitions.
bool node_is_loop(const char *node) {
        struct stat st;
        if (!node || stat(node, &st) < 0 || !S_ISBLK(st.st_mode))
                return false;
        // Only a loop device with a file behind it has a loop/ directory in sysfs, so its presence
        // is the test and the device name does not matter.
        char p[128];
        snprintf(p, sizeof(p), "/sys/dev/block/%u:%u/loop/", major(st.st_rdev), minor(st.st_rdev));
        if (access(p, F_OK) >= 0)
                return true;
        // The sysfs directory of a partition lies inside that of its disk. The kernel follows the
        // major:minor link before it applies the "..", so for loop0p1 this looks for loop0/loop/.
        snprintf(p, sizeof(p), "/sys/dev/block/%u:%u/../loop/", major(st.st_rdev), minor(st.st_rdev));
        return access(p, F_OK) >= 0;
}

// Mounts one partition below where, or, with a null where, turns it into a detached mount kept in
// m->fsmount_fd. Returns 1 when a mount was made, 0 when there was nothing to do and a negative
// errno on failure; dissected_image_mount() uses the difference between 1 and 0 to learn whether
// XBOOTLDR took /boot. A detached mount that already exists is attached as it is, and otherwise
// the pinned node is mounted by its type.
int mount_partition(PartitionDesignator d, DissectedPartition *m, const char *where, const char *directory,
                    uid_t uid_shift, uid_t uid_range, int userns_fd, DissectImageFlags flags) {
        // An absent partition is not an error, so callers can pass any slot without looking at
        // found. Without a where, an existing detached mount is already the wanted result; making
        // another would overwrite its descriptor.
        if (!m->found || (m->fsmount_fd >= 0 && !where))
                return 0;
        if (m->fsmount_fd < 0 && m->mount_node_fd < 0) {
                // The mounting service may leave a partition without a descriptor. One dissected here without
                // its node pinned cannot be mounted safely: the name may stand for another device by now.
                if (!m->node)
                        return 0;
                return log_debug_errno(SYNTHETIC_ERRNO(EBADF), "Partition %s has no open node to mount, refusing.",
                                       partition_designator_to_string(d));
        }

        const char *fstype = nullptr;
        if (m->fsmount_fd < 0) {
                // After decryption the type of the content counts, not that of the outer device. A
                // partition nobody decrypted still shows crypto_LUKS here and ends in -EUNATCH.
                // The codes in this block are kept distinct because
                // dissected_image_mount_and_warn() picks its message by them.
                fstype = m->decrypted_node ? m->decrypted_fstype : m->fstype;
                if (!fstype)
                        return -EAFNOSUPPORT;
                if (streq(fstype, "crypto_LUKS"))
                        return -EUNATCH;
                int r = dissect_fstype_ok(fstype);
                if (r < 0)
                        return r;
                if (r == 0)
                        return -EIDRM;
        }

        const char *node = nullptr;
        // node will point into this buffer, so it is declared outside the block that fills it.
        // Mounting through the pinned descriptor and not through m->node makes sure that the
        // device is the one that was dissected.
        ProcFdPath node_path;
        if (m->mount_node_fd >= 0) {
                node_path = format_proc_fd_path(m->mount_node_fd);
                node = node_path.buf;
        }

        const bool rw = m->rw && !(flags & DISSECT_IMAGE_RO_MOUNT);
        // The loop variant looks at m->node, the outer device, so a decrypted partition that lies
        // on a loop device gets discard as well. On a loop device discard can give space back to
        // the backing file.
        const bool discard = (flags & DISSECT_IMAGE_ALWAYS_DISCARD) ||
                             ((flags & DISSECT_IMAGE_LOOP_DISCARD) && node_is_loop(m->node));
        // Growing writes to the file system, so it needs a writable mount as well as the
        // partition's own mark and the caller's flag.
        const bool grow = rw && m->growfs && (flags & DISSECT_IMAGE_GROW_FS);

        // fsck may write repairs, so it runs only for a partition that is to become writable, and
        // it has to run before the mount. A detached mount is already mounted and is left alone.
        if ((flags & DISSECT_IMAGE_CHECK_FS) && rw && m->mount_node_fd >= 0 && m->fsmount_fd < 0) {
                if (int r = run_fsck(m->mount_node_fd, fstype); r < 0)
                        return r;
        }

        OwnedStr chased;
        const char *p = nullptr;
        if (where && directory) {
                // A read-only root cannot take a new directory but may already have the right one,
                // so -EROFS is let through. If the directory is really missing, chase() below
                // fails.
                int r = mkdir_p_root_full(where, directory, uid_shift, static_cast<gid_t>(uid_shift), 0755,
                                          USEC_INFINITY, nullptr);
                if (r < 0 && r != -EROFS)
                        return r;
                // The mount uses the path that chase() resolved, not where and directory joined as
                // text: in a joined path the kernel would follow an absolute symlink of the image
                // from the host's root.
                if (r = chase(directory, where, CHASE_PREFIX_ROOT, chased.put(), nullptr); r < 0)
                        return r;
                p = chased.get();
        } else if (where) {
                // Only the top directory depends on this flag. Directories below where are created
                // in the branch above whether it is set or not.
                if (flags & DISSECT_IMAGE_MAKE_MOUNT_DIRS) {
                        if (int r = mkdir_p(where, 0755); r < 0)
                                return r;
                }
                p = where;
        }

        // An existing detached mount is only attached. The options, the uid shift and the growing
        // further down are not applied to it.
        if (m->fsmount_fd >= 0) {
                if (int r = mount_exchange_graceful(m->fsmount_fd, p, flags & DISSECT_IMAGE_EXCHANGE_MOUNTS); r < 0)
                        return log_debug_errno(r, "Failed to mount image on '%s': %m", p);
                return 1;
        }

        OwnedStr options;
        unsigned long ms_flags = 0;
        if (int r = partition_pick_mount_options(d, fstype, rw, discard, options.put(), &ms_flags); r < 0)
                return r;

        // A file system that takes uid= and gid= is shifted by its options: a shift of 65536 adds
        // "uid=65536,gid=65536". An idmapped mount on top would shift a second time, so userns_fd
        // is dropped. That changes only the local parameter; the next partition still gets the
        // caller's namespace.
        if (uid_shift_applies(uid_shift, uid_range) && fstype_can_uid_gid(fstype)) {
                if (strextendf_with_separator(inout(options), ",", "uid=%u,gid=%u", uid_shift, uid_shift) < 0)
                        return -ENOMEM;
                userns_fd = -EBADF; // the options shift the owners already
        }
        if (!isempty(m->mount_options) && !strextend_with_separator(inout(options), ",", m->mount_options))
                return -ENOMEM;

        if (p) {
                if (int r = mount_verbose_full(LOG_DEBUG, node, p, fstype, ms_flags, options.get(), false); r < 0)
                        return r;
                // Resizing works on a mounted file system, so it comes after the mount. It is an
                // extra: fs_grow() logs its own failures, and the mount stays valid at its old
                // size.
                if (grow)
                        (void) fs_grow(node, -EBADF, p);
                if (userns_fd >= 0) {
                        char *paths[] = {const_cast<char *>(p), nullptr};
                        if (int r = remount_idmap_fd(paths, userns_fd, 0); r < 0)
                                return r;
                }
                return 1;
        }

        // The namespace goes straight into the new mount, so no remount has to follow as in the
        // branch above. The descriptor is kept in m, and a later call with a where attaches it
        // through the fsmount_fd branch.
        int fd = make_fsmount(LOG_DEBUG, node, fstype, ms_flags, options.get(), userns_fd);
        if (fd < 0)
                return fd;
        m->fsmount_fd = fd;
        if (grow)
                (void) fs_grow(node, m->fsmount_fd, nullptr);
        return 1;
}

// 1 when path below where is an empty directory (or missing, with missing_ok), 0 when it is not usable.
int mount_point_is_available(const char *where, const char *path, bool missing_ok) {
        OwnedStr p;
        int r = chase(path, where, CHASE_PREFIX_ROOT, p.put(), nullptr);
        // A missing directory is usable where the later mount creates it, as for /efi. A caller
        // that wants the directory to exist already passes false and gets 0.
        if (r == -ENOENT)
                return missing_ok;
        if (r < 0)
                return log_debug_errno(r, "Failed to chase \"%s\": %m", path);

        // A directory with content, or a file in its place, gives 0 and not an error. Mounting
        // there would hide what the image itself ships, so the caller has to look for another
        // place.
        r = dir_is_empty(p.get(), false);
        if (r == -ENOTDIR)
                return 0;
        if (r < 0)
                return log_debug_errno(r, "Failed to check directory \"%s\": %m", p.get());
        return r > 0;
}

} // namespace

// Works out mount flags and options for a partition. With ret_ms_flags the flags go there, and
// *ret_options holds only file system options and may be null: a writable root without discard
// yields MS_NODEV and no string. With a null ret_ms_flags the flags are written into the string as
// well. The caller frees *ret_options, which is not set on failure.
int partition_pick_mount_options(PartitionDesignator d, const char *fstype, bool rw, bool discard, char **ret_options,
                                 unsigned long *ret_ms_flags) {
        assert_se(ret_options);

        // nodev holds for every designator, so a device node inside an image never gives access to
        // a device of the host.
        unsigned long flags = MS_NODEV | (rw ? 0 : MS_RDONLY);
        OwnedStr options;

        switch (d) {
        case PARTITION_TMP:
                flags |= MS_NOSUID;
                break;
        case PARTITION_ESP:
        case PARTITION_XBOOTLDR:
                flags |= MS_NOSUID | MS_NOEXEC;
                // A kernel that does not know this flag cannot be asked for it, so it is added
                // only after a probe.
                if (ms_nosymfollow_supported())
                        flags |= MS_NOSYMFOLLOW;
                // The boot partitions' FAT holds no access rights of its own: keep them to root.
                if ((!fstype || fstype_can_umask(fstype)) &&
                    !strextend_with_separator(inout(options), ",", "umask=0077"))
                        return -ENOMEM;
                break;
        default:
                break;
        }

        // Even a read-only mount may replay the journal and so write to the device. Where the type
        // has an option against that, it is added; a null o means that there is none.
        if (fstype && !rw) {
                const char *o = fstype_norecovery_option(fstype);
                if (o && !strextend_with_separator(inout(options), ",", o))
                        return -ENOMEM;
        }
        // A file system may refuse to mount with an option it does not know, so discard is added
        // only for a known type that takes it. With a null fstype it is left out.
        if (fstype && discard && fstype_can_discard(fstype) &&
            !strextend_with_separator(inout(options), ",", "discard"))
                return -ENOMEM;

        // Here the string has to carry everything, so the permissive forms are spelled out too.
        // PARTITION_ESP with a null fstype and rw set gives "umask=0077,rw,nodev,nosuid,noexec",
        // followed by nosymfollow where the kernel has it. A read-only root with a null fstype
        // gives "ro,nodev,suid,exec".
        if (!ret_ms_flags) {
                if (!strextend_with_separator(inout(options), ",", (flags & MS_RDONLY) ? "ro" : "rw", "nodev",
                                              (flags & MS_NOSUID) ? "nosuid" : "suid",
                                              (flags & MS_NOEXEC) ? "noexec" : "exec"))
                        return -ENOMEM;
                if ((flags & MS_NOSYMFOLLOW) && !strextend_with_separator(inout(options), ",", "nosymfollow"))
                        return -ENOMEM;
        } else
                *ret_ms_flags = flags;

        *ret_options = options.release();
        return 0;
}

// Grows a mounted file system to the size of its block device. The mount is given by mount_path or
// by mount_fd, and the path is used when both are set. The function returns nothing because
// callers do not depend on it: each failure is logged at debug level and the mount stays in place.
void fs_grow(const char *node_path, int mount_fd, const char *mount_path) {
        assert_se(node_path);
        assert_se(mount_fd >= 0 || mount_path);

        OwnedFd node_fd{open(node_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
        if (!node_fd) {
                log_debug_errno(errno, "Failed to open node device %s: %m", node_path);
                return;
        }
        // The target size is read from the device itself, so a decrypted device counts with its
        // own size and not with that of the partition around it.
        uint64_t size;
        if (int r = blockdev_get_device_size(node_fd.get(), &size); r < 0) {
                log_debug_errno(r, "Failed to get block device size of %s: %m", node_path);
                return;
        }

        OwnedFd fd;
        if (mount_path) {
                fd.reset(open(mount_path, O_RDONLY | O_CLOEXEC | O_DIRECTORY));
                if (!fd) {
                        log_debug_errno(errno, "Failed to open mounted file system %s: %m", mount_path);
                        return;
                }
        } else {
                // A mount descriptor may be an O_PATH one, on which ioctls do not work. The call
                // returns the descriptor to use and fills reopened when it had to open a new one.
                // fd then owns that new one, while the descriptor passed in by the caller is not
                // closed here.
                int reopened = -EBADF;
                int r = fd_reopen_condition(mount_fd, O_RDONLY | O_CLOEXEC | O_DIRECTORY,
                                            O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_PATH, &reopened);
                if (r < 0) {
                        log_debug_errno(r, "Failed to reopen mount node: %m");
                        return;
                }
                fd.reset(reopened);
                mount_fd = r;
        }

        const char *name = mount_path ?: node_path;
        log_debug("Resizing \"%s\" to %" PRIu64 " bytes...", name, size);
        uint64_t newsize;
        if (int r = resize_fs(mount_path ? fd.get() : mount_fd, size, &newsize); r < 0) {
                log_debug_errno(r, "Failed to resize \"%s\" to %" PRIu64 " bytes: %m", name, size);
                return;
        }
        // A file system grows in whole blocks, so the result may stay below the device size but
        // cannot exceed it. With a size of 10000 and a newsize of 8192, the message below reports
        // 1808 bytes lost.
        assert_se(newsize <= size);
        char buf[FORMAT_BYTES_MAX];
        if (newsize == size)
                log_debug("Successfully resized \"%s\" to %s bytes.", name,
                          format_bytes_full(buf, sizeof(buf), newsize, FormatBytesFlags(0)));
        else
                log_debug("Successfully resized \"%s\" to %s bytes (%" PRIu64 " bytes lost due to blocksize).", name,
                          format_bytes_full(buf, sizeof(buf), newsize, FormatBytesFlags(0)), size - newsize);
}

// Mounts the partitions as one tree at where, or, with a null where, as detached mounts left in
// the partitions' fsmount_fd. The order follows the tree: root, /usr, the data directories, and
// the boot partitions last, since their place depends on what the image has in /boot and /efi.
// Returns 0 or a negative errno. A failure does not undo the mounts already made;
// verity_dissect_and_mount() shows how a caller removes them.
int dissected_image_mount(DissectedImage *m, const char *where, uid_t uid_shift, uid_t uid_range, int userns_fd,
                          DissectImageFlags flags) {
        assert_se(m);

        // The release files are looked up by path in the mounted tree, and detached mounts have no
        // path.
        if (!where && (flags & (DISSECT_IMAGE_NEED_OS_RELEASE | DISSECT_IMAGE_NEED_EXT_RELEASE)))
                return -EOPNOTSUPP;
        if (!m->partitions[PARTITION_ROOT].found &&
            !(m->partitions[PARTITION_USR].found && (flags & DISSECT_IMAGE_USR_WITHOUT_ROOT)))
                return -ENXIO;

        // Keeps a namespace made here open until the function returns, so that all mounts below
        // can use it. A userns_fd given by the caller takes precedence and is not closed.
        OwnedFd own_userns;
        if ((flags & DISSECT_IMAGE_IDMAP_MOUNTS) && userns_fd < 0 && uid_shift_applies(uid_shift, uid_range)) {
                int fd = make_userns(uid_shift, uid_range, UID_INVALID, UID_INVALID, REMOUNT_IDMAPPING_HOST_ROOT);
                if (fd < 0)
                        return fd;
                own_userns.reset(fd);
                userns_fd = fd;
        }

        int r;
        // Together with DISSECT_IMAGE_ONLY_ROOT_AND_USR further down, this lets a caller split the
        // work: root and /usr in one call, the remaining partitions in a later one.
        if (!(flags & DISSECT_IMAGE_SKIP_ROOT_AND_USR)) {
                if (m->partitions[PARTITION_ROOT].found) {
                        r = mount_partition(PARTITION_ROOT, &m->partitions[PARTITION_ROOT], where, nullptr, uid_shift,
                                            uid_range, userns_fd, flags);
                        if (r < 0)
                                return r;
                } else if (where) {
                        // A /usr-only image gets an empty root to hang /usr on.
                        if (flags & DISSECT_IMAGE_MAKE_MOUNT_DIRS) {
                                if (r = mkdir_p(where, 0755); r < 0)
                                        return r;
                        }
                        // The longest text, with two ids of ten digits, has 29 characters and
                        // fits. tmpfs takes its owner as an option, so the empty root needs no
                        // idmapped mount.
                        char opts[64] = "";
                        if (uid_shift_applies(uid_shift, uid_range))
                                snprintf(opts, sizeof(opts), "uid=%u,gid=%u", uid_shift, uid_shift);
                        if (r = mount_verbose_full(LOG_DEBUG, "rootfs", where, "tmpfs", MS_NODEV,
                                                   opts[0] ? opts : nullptr, false);
                            r < 0)
                                return r;
                }

                // /usr is mounted in the root that was set up just before; in the other order the
                // root would cover it. For an image without a separate /usr this returns 0.
                if (r = mount_partition(PARTITION_USR, &m->partitions[PARTITION_USR], where, "/usr", uid_shift,
                                        uid_range, userns_fd, flags);
                    r < 0)
                        return r;

                if (flags & (DISSECT_IMAGE_NEED_OS_RELEASE | DISSECT_IMAGE_NEED_EXT_RELEASE)) {
                        // r stays 0 as long as no release file has been accepted. If an os-release
                        // is found, the extension check is skipped, so with both flags set either
                        // kind of file is enough. With only the os-release flag set, a miss ends
                        // in -ENOMEDIUM below.
                        r = 0;
                        if (flags & DISSECT_IMAGE_NEED_OS_RELEASE) {
                                r = path_is_extension_tree(_IMAGE_CLASS_INVALID, where, nullptr, false);
                                if (r < 0)
                                        return r;
                        }
                        if (r == 0) {
                                // An extension's release file is matched against the image name,
                                // so without a name there is nothing to compare and the image is
                                // turned down.
                                if (!(flags & DISSECT_IMAGE_NEED_EXT_RELEASE) || !m->image_name)
                                        return -ENOMEDIUM;
                                r = extension_has_forbidden_content(where);
                                if (r < 0)
                                        return r;
                                if (r > 0)
                                        return -ENOMEDIUM;
                                const bool relax = flags & DISSECT_IMAGE_LAX_EXT_NAME;
                                // The second class is tried only when the first gives a plain 0.
                                // An error from the first call passes over it and is returned by
                                // the common check after it.
                                r = path_is_extension_tree(IMAGE_LAYERPACK, where, m->image_name, relax);
                                if (r == 0)
                                        r = path_is_extension_tree(IMAGE_ETCPACK, where, m->image_name, relax);
                                if (r < 0)
                                        return r;
                                if (r == 0)
                                        return -ENOMEDIUM;
                        }
                }
        }

        if (flags & DISSECT_IMAGE_ONLY_ROOT_AND_USR)
                return 0;

        // /var has to come before /var/tmp, which lies inside it; mounted later, it would cover
        // /var/tmp. With a null where, mount_partition() does not use the directories.
        static const struct {
                PartitionDesignator d;
                const char *dir;
        } data[] = {
                {PARTITION_HOME, "/home"},
                {PARTITION_SRV, "/srv"},
                {PARTITION_VAR, "/var"},
                {PARTITION_TMP, "/var/tmp"},
        };
        for (const auto &e : data)
                if (r = mount_partition(e.d, &m->partitions[e.d], where, e.dir, uid_shift, uid_range, userns_fd, flags);
                    r < 0)
                        return r;

        DissectedPartition *esp = &m->partitions[PARTITION_ESP], *xbootldr = &m->partitions[PARTITION_XBOOTLDR];
        // Without a where there is no directory to test. The value 1 leads past the /boot special
        // case, so that XBOOTLDR and the ESP each become a detached mount.
        int boot_available = 1;
        if (where) {
                // A missing /boot is fine because mount_partition() creates it. A 0 means that
                // /boot has content or is no directory: XBOOTLDR is then not mounted at all, and
                // only /efi remains for the ESP.
                boot_available = mount_point_is_available(where, "/boot", true);
                if (boot_available < 0)
                        return boot_available;
        }
        if (boot_available == 0) {
                if (!esp->found)
                        return 0;
                r = mount_point_is_available(where, "/efi", true);
                if (r < 0)
                        return r;
                if (r == 0) {
                        // Neither place can take it, and the image's own root is no place for it.
                        log_debug("Neither /boot nor /efi of the image can take its ESP, not mounting it.");
                        return 0;
                }
                r = mount_partition(PARTITION_ESP, esp, where, "/efi", uid_shift, uid_range, userns_fd, flags);
                // A mount that was made comes back as 1. It is turned into 0 because
                // dissected_image_mount_and_warn() treats any value other than 0 as a failure.
                return r < 0 ? r : 0;
        }

        int xbootldr_mounted =
                mount_partition(PARTITION_XBOOTLDR, xbootldr, where, "/boot", uid_shift, uid_range, userns_fd, flags);
        if (xbootldr_mounted < 0)
                return xbootldr_mounted;
        if (!esp->found)
                return 0;
        if (!where) {
                r = mount_partition(PARTITION_ESP, esp, nullptr, nullptr, uid_shift, uid_range, userns_fd, flags);
                return r < 0 ? r : 0;
        }
        const char *esp_dir = nullptr;
        // XBOOTLDR has the first claim on /boot. If it was not mounted, the ESP goes there, but
        // only when the image already has an empty /boot; otherwise /efi is tried, which may be
        // missing. An image with an ESP and no /boot directory thus gets it at /efi.
        if (xbootldr_mounted == 0) {
                r = mount_point_is_available(where, "/boot", false);
                if (r < 0)
                        return r;
                if (r > 0)
                        esp_dir = "/boot";
        }
        if (!esp_dir) {
                r = mount_point_is_available(where, "/efi", true);
                if (r < 0)
                        return r;
                if (r > 0)
                        esp_dir = "/efi";
        }
        if (!esp_dir) {
                log_debug("Neither /boot nor /efi of the image can take its ESP, not mounting it.");
                return 0;
        }
        r = mount_partition(PARTITION_ESP, esp, where, esp_dir, uid_shift, uid_range, userns_fd, flags);
        return r < 0 ? r : 0;
}

// Wraps dissected_image_mount() for callers that talk to a user: the failure is logged here, so
// they only pass the code on. -ENXIO stems from the test for a root partition, -EUCLEAN from
// run_fsck(), and -EUNATCH and -EIDRM from the type tests in mount_partition(). A new error code
// there falls into the default case until it gets a message of its own.
int dissected_image_mount_and_warn(DissectedImage *m, const char *where, uid_t uid_shift, uid_t uid_range,
                                   int userns_fd, DissectImageFlags flags) {
        int r = dissected_image_mount(m, where, uid_shift, uid_range, userns_fd, flags);
        switch (r) {
        case 0:
                return 0;
        case -ENXIO:
                return log_error_errno(r, "Failed to mount image: No root file system found in image.");
        case -ENOMEDIUM:
                return log_error_errno(r, "Failed to mount image: No suitable os-release/extension-release file in "
                                          "image found.");
        case -EUNATCH:
                return log_error_errno(r, "Failed to mount image: Encrypted file system discovered, but decryption "
                                          "not requested.");
        case -EUCLEAN:
                return log_error_errno(r, "Failed to mount image: File system check on image failed.");
        case -EBUSY:
                return log_error_errno(r, "Failed to mount image: File system already mounted elsewhere.");
        case -EAFNOSUPPORT:
                return log_error_errno(r, "Failed to mount image: File system type not supported or not known.");
        case -EIDRM:
                return log_error_errno(r, "Failed to mount image: File system is too uncommon, refused.");
        default:
                return log_error_errno(r, "Failed to mount image: %m");
        }
}

namespace {

constexpr char relax_extension_option[] = "x-vexmora.relax-extension-release-check";

// Looks for word as a complete entry of a comma-separated list. In "ro,foo", the first entry has
// length 2 and does not match "foo"; p then moves on by 3 and finds it. "foo=1" does not match,
// because its length is 5 and not 3. Null options contain no word.
bool options_have_word(const char *options, const char *word) {
        if (!options)
                return false;
        for (const char *p = options;;) {
                size_t n = strcspn(p, ",");
                if (n == strlen(word) && strncmp(p, word, n) == 0)
                        return true;
                if (!p[n])
                        return false;
                p += n + 1;
        }
}

} // namespace

// Attaches src to a loop device, dissects, decrypts and mounts it at dest, then checks its
// extension release data against the host values if these are given. With a null dest the mounts
// stay detached in the image, reachable through ret_image. src_fd may be negative; otherwise it
// names the file to open, and src is used only to find the verity settings.
int verity_dissect_and_mount(int src_fd, const char *src, const char *dest, const MountOptions *options,
                             const ImagePolicy *image_policy, const char *required_host_os_release_id,
                             const char *required_host_os_release_version_id,
                             const char *required_host_os_release_layerpack_level,
                             const char *required_host_os_release_etcpack_level, const char *required_layerpack_scope,
                             VeritySettings *verity, DissectedImage **ret_image) {
        assert_se(src);
        assert_se(!required_host_os_release_id || dest);

        // The option may stand with the root partition, with /usr or in the general options; one
        // hit is enough. It relaxes the comparison of the image name, not the validation against
        // the host's values.
        const bool relax =
                options &&
                (options_have_word(mount_options_from_designator(options, PARTITION_ROOT), relax_extension_option) ||
                 options_have_word(mount_options_from_designator(options, PARTITION_USR), relax_extension_option) ||
                 options_have_word(options->options, relax_extension_option));

        VeritySettings loaded = VERITY_SETTINGS_DEFAULT;
        // Frees only the settings loaded here. A verity passed in by the caller remains the
        // caller's.
        VeritySettingsGuard free_loaded{&loaded};
        if (!verity) {
                // This must run before src is replaced by the descriptor path below, since the
                // settings are looked up with the image's own path.
                if (int r = verity_settings_load(&loaded, src, nullptr, nullptr); r < 0)
                        return log_debug_errno(r, "Failed to load root hash: %m");
                verity = &loaded;
        }

        // Separate verity data means that src itself is a bare file system, so no partition table
        // is looked for. Pinning the nodes is required: mount_partition() refuses a dissected
        // partition without an open node.
        DissectImageFlags flags = (verity->data_path ? DISSECT_IMAGE_NO_PARTITION_TABLE : DissectImageFlags(0)) |
                                  (relax ? DISSECT_IMAGE_LAX_EXT_NAME : DissectImageFlags(0)) |
                                  DISSECT_IMAGE_MAKE_PARTITION_NODES | DISSECT_IMAGE_PIN_PARTITION_NODES |
                                  DISSECT_IMAGE_USERSPACE_VERITY_OK;

        // src will point into this buffer, so it has to live as long as the function. Going
        // through the descriptor opens the file the caller holds, even if the name now leads
        // elsewhere.
        ProcFdPath fd_path;
        if (src_fd >= 0) {
                fd_path = format_proc_fd_path(src_fd);
                src = fd_path.buf;
        }

        OwnedLoopDevice loop;
        if (int r = loop_device_make_by_path_at(AT_FDCWD, src, -1, UINT32_MAX,
                                                verity->data_path ? 0 : LO_FLAGS_PARTSCAN, LOCK_SH, loop.put());
            r < 0)
                return log_debug_errno(r, "Failed to create loop device for image: %m");

        OwnedDissectedImage image;
        int r = dissect_loop_device(loop.get(), verity, options, image_policy, flags, image.put());
        // The second try takes the whole image as one file system when no partition table was
        // recognised. With a data_path the first try already did so, and repeating it would change
        // nothing.
        if (!verity->data_path && r == -ENOPKG)
                r = dissect_loop_device(loop.get(), verity, options, image_policy,
                                        flags | DISSECT_IMAGE_NO_PARTITION_TABLE, image.put());
        if (r < 0)
                return log_debug_errno(r, "Failed to dissect image: %m");

        // The signature partition is read before decryption, because dissected_image_decrypt()
        // works with the same verity settings.
        if (r = dissected_image_load_verity_sig_partition(image.get(), loop.get()->fd, verity); r < 0)
                return r;
        if (r = dissected_image_decrypt(image.get(), nullptr, verity, flags); r < 0)
                return log_debug_errno(r, "Failed to decrypt dissected image: %m");

        if (dest) {
                if (r = mkdir_p_label(dest, 0755); r < 0)
                        return log_debug_errno(r, "Failed to create destination directory %s: %m", dest);
                // Mounts left at dest are removed first; otherwise the new image would be stacked
                // on them and they would come back to light when it is unmounted.
                if (r = umount_recursive_full(dest, 0, nullptr); r < 0)
                        return log_debug_errno(r, "Failed to umount under destination directory %s: %m", dest);
        }

        // A failure from here on takes the image's mounts away again: they would keep its devices in use.
        bool mounted = false;
        // Declared after loop and image, so on an error return it runs before their destructors:
        // the mounts go first and the devices after them. MNT_DETACH lets this work even when a
        // mount is busy.
        ScopeGuard unmount{[&] {
                if (mounted && dest)
                        (void) umount_recursive_full(dest, MNT_DETACH, nullptr);
        }};
        r = dissected_image_mount(image.get(), dest, UID_INVALID, UID_INVALID, -EBADF, flags);
        mounted = true; // also what a failing mount left behind
        if (r < 0)
                return log_debug_errno(r, "Failed to mount image: %m");
        // The shared lock has been held since the loop device was set up, through dissection and
        // mounting. It is dropped once the mounts are in place.
        if (r = loop_device_flock(loop.get(), LOCK_UN); r < 0)
                return log_debug_errno(r, "Failed to unlock loopback device: %m");

        if (required_host_os_release_id) {
                OwnedStrv pairs;
                // c records which kind of release file was found, because it selects the level to
                // compare with. Only -ENOENT leads on to the second kind; a release file that
                // exists but cannot be read ends the function with its error.
                ImageClass c = IMAGE_LAYERPACK;
                r = load_extension_release_pairs(dest, c, image.get()->image_name, relax, pairs.put());
                if (r == -ENOENT) {
                        c = IMAGE_ETCPACK;
                        r = load_extension_release_pairs(dest, c, image.get()->image_name, relax, pairs.put());
                }
                if (r < 0)
                        return log_debug_errno(r, "Failed to parse image %s extension-release metadata: %m",
                                               image.get()->image_name);
                r = extension_release_validate(image.get()->image_name, required_host_os_release_id,
                                               required_host_os_release_version_id,
                                               c == IMAGE_ETCPACK ? required_host_os_release_etcpack_level
                                                                  : required_host_os_release_layerpack_level,
                                               required_layerpack_scope, pairs.get(), c);
                // Callers tell an unsuitable extension by -EUCLEAN.
                if (r == 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EUCLEAN),
                                               "Image %s extension-release metadata does not match the root's",
                                               image.get()->image_name);
                if (r < 0)
                        return log_debug_errno(r,
                                               "Failed to compare image %s extension-release metadata with the root's "
                                               "os-release: %m",
                                               image.get()->image_name);
        }

        // The devices are relinquished only after the release check has passed. The guard is still
        // armed at this point, so a failure here takes the mounts away as well; it is disarmed
        // when nothing can fail any more.
        if (r = dissected_image_relinquish(image.get()); r < 0)
                return log_debug_errno(r, "Failed to relinquish dissected image: %m");

        unmount.disarm();
        if (ret_image)
                *ret_image = image.release();
        return 0;
}

// Mounts an image in a new mount namespace, for a tool that may ask the user for a passphrase. The
// calling process is moved into that namespace and stays there, also when a later step fails, and
// the path in *ret_directory leads to the image only inside it. ret_directory and ret_dir_fd may
// be null; the loop device is required because the caller takes it over.
int mount_image_privately_interactively(const char *image, const ImagePolicy *image_policy, DissectImageFlags flags,
                                        char **ret_directory, int *ret_dir_fd, LoopDevice **ret_loop_device) {
        assert_se(image);
        assert_se(ret_loop_device);

        VeritySettings verity = VERITY_SETTINGS_DEFAULT;
        VeritySettingsGuard free_verity{&verity};
        if (int r = verity_settings_load(&verity, image, nullptr, nullptr); r < 0)
                return log_error_errno(r, "Failed to load root hash data: %m");

        OwnedLoopDevice loop;
        // Partition scanning follows the caller's flag. There is no second try without a partition
        // table here as in verity_dissect_and_mount(), so the flag has to suit the image.
        if (int r = loop_device_make_by_path_at(
                    AT_FDCWD, image, (flags & DISSECT_IMAGE_RO_DEVICE) ? O_RDONLY : O_RDWR, UINT32_MAX,
                    (flags & DISSECT_IMAGE_NO_PARTITION_TABLE) ? 0 : LO_FLAGS_PARTSCAN, LOCK_SH, loop.put());
            r < 0)
                return log_error_errno(r, "Failed to set up loopback device for %s: %m", image);

        // Added for every caller, since the mount below works through pinned partition nodes and
        // refuses a partition that lacks one.
        flags |= DISSECT_IMAGE_MAKE_PARTITION_NODES | DISSECT_IMAGE_PIN_PARTITION_NODES;
        OwnedDissectedImage dissected;
        if (int r = dissect_loop_device_and_warn(loop.get(), &verity, nullptr, image_policy, flags, dissected.put());
            r < 0)
                return r;
        if (int r = dissected_image_load_verity_sig_partition(dissected.get(), loop.get()->fd, &verity); r < 0)
                return r;
        if (int r = dissected_image_decrypt_interactively(dissected.get(), nullptr, &verity, flags); r < 0)
                return r;

        // This has to precede the mount, which would otherwise appear in the namespace the process
        // started in. It also allows the fixed directory below, as each caller has its own view of
        // what is mounted there.
        if (int r = detach_mount_namespace(); r < 0)
                return log_error_errno(r, "Failed to detach mount namespace: %m");
        static const char dir[] = "/run/vexmora/mount-rootfs";
        if (int r = mkdir_p(dir, 0555); r < 0)
                return log_error_errno(r, "Failed to create mount point: %m");
        // The two UID_INVALID values and the negative namespace descriptor ask for no shift, so
        // files keep the owners they have in the image.
        if (int r = dissected_image_mount_and_warn(dissected.get(), dir, UID_INVALID, UID_INVALID, -EBADF, flags);
            r < 0)
                return r;
        if (int r = loop_device_flock(loop.get(), LOCK_UN); r < 0)
                return log_error_errno(r, "Failed to unlock loopback device: %m");
        if (int r = dissected_image_relinquish(dissected.get()); r < 0)
                return log_error_errno(r, "Failed to relinquish DM and loopback block devices: %m");

        OwnedFd dir_fd;
        // The descriptor is opened after the mount and therefore refers to the image's root, not
        // to the empty directory beneath it.
        if (ret_dir_fd) {
                dir_fd.reset(open(dir, O_RDONLY | O_CLOEXEC | O_DIRECTORY));
                if (!dir_fd)
                        return log_error_errno(errno, "Failed to open mount point directory: %m");
        }
        if (ret_directory) {
                *ret_directory = strdup(dir);
                // The string is copied before dir_fd and loop are released. If the copy fails,
                // both are still held here and are cleaned up, and the caller is left with a null
                // directory and nothing to free.
                if (!*ret_directory)
                        return log_oom();
        }
        if (ret_dir_fd)
                *ret_dir_fd = dir_fd.release();
        *ret_loop_device = loop.release();
        return 0;
}
