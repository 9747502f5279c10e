// Mounting into the mount namespace of a running process, and telling network file systems apart.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "alloc-util.h"
#include "chase.h"
#include "dissect-image.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "fstab-util.h"
#include "libmount-util.h"
#include "log.h"
#include "mkdir.h"
#include "mount-util.h"
#include "mountpoint-util.h"
#include "namespace-util.h"
#include "path-util.h"
#include "pidref.h"
#include "process-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "tmpfile-util.h"
#include "user-util.h"

namespace {

// What one call needs on both of its paths.
struct MountRequest {
        const char *propagate_path;
        const char *incoming_path;
        const char *src;       // the resolved source
        int src_fd;            // O_PATH
        const struct stat *st; // of src_fd
        const char *dest;
        MountInNamespaceFlags flags;
        const MountOptions *options;
        const ImagePolicy *image_policy;
        int pidns_fd, mntns_fd, root_fd;

        bool is_image() const { return flags & MOUNT_IN_NAMESPACE_IS_IMAGE; }
        bool directory_like() const { return is_image() || S_ISDIR(st->st_mode); }
};

// Forks the helper that joins the target and runs inner there, reporting its result through a pipe.
// Returns 0, or the error the helper reported (logged after failure_message), or -EPROTO.
template <class F>
int run_in_target(const MountRequest &req, const char *failure_message, F inner) {
        int p[2];
        if (pipe2(p, O_CLOEXEC | O_NONBLOCK) < 0)
                return log_debug_errno(errno, "Failed to create pipe: %m");
        OwnedFd errno_rd{p[0]}, errno_wr{p[1]};

        pid_t child;
        int r = namespace_fork("(vx-bindmnt)", "(vx-bindmnt-inner)", nullptr, 0,
                               FORK_RESET_SIGNALS | FORK_DEATHSIG_SIGTERM, req.pidns_fd, req.mntns_fd, -EBADF, -EBADF,
                               req.root_fd, &child);
        if (r < 0)
                return log_debug_errno(r, "Failed to fork off mount helper into namespace: %m");
        if (r == 0) {
                errno_rd.reset();
                report_errno_and_exit(errno_wr.get(), inner());
        }

        errno_wr.reset();
        r = wait_for_terminate_and_check("(vx-bindmnt)", child, static_cast<WaitFlags>(0));
        if (r < 0)
                return log_debug_errno(r, "Failed to wait for child: %m");
        if (r == 0)
                return 0;

        // Non-blocking: a helper that died before writing gives a short read, not a hang.
        int error;
        if (read(errno_rd.get(), &error, sizeof error) == static_cast<ssize_t>(sizeof error) && error < 0)
                return log_debug_errno(error, "%s: %m", failure_message);
        log_debug("Child failed.");
        return -EPROTO;
}

// The temporary chain of the classic path: a private playground whose "mount" child receives the
// source, moved on into a hand-over entry below the propagation directory.
class LegacyChain {
      public:
        explicit LegacyChain(const MountRequest &req) : req_(req) {}
        LegacyChain(const LegacyChain &) = delete;
        LegacyChain &operator=(const LegacyChain &) = delete;
        ~LegacyChain() {
                if (entry_mounted_)
                        (void) umount_verbose(LOG_DEBUG, entry_.get(), UMOUNT_NOFOLLOW);
                if (entry_)
                        remove_inode(entry_.get());
                if (mount_tmp_mounted_)
                        (void) umount_verbose(LOG_DEBUG, mount_tmp_.get(), UMOUNT_NOFOLLOW);
                if (mount_tmp_created_)
                        remove_inode(mount_tmp_.get());
                if (playground_mounted_)
                        (void) umount_verbose(LOG_DEBUG, playground_.get(), UMOUNT_NOFOLLOW);
                if (playground_)
                        (void) rmdir(playground_.get());
        }

        int set_up();
        const char *entry() const { return entry_.get(); }

      private:
        void remove_inode(const char *p) const {
                if (req_.directory_like())
                        (void) rmdir(p);
                else
                        (void) unlink(p);
        }
        int make_playground();
        int mount_source();
        int hand_over();

        const MountRequest &req_;
        OwnedStr playground_, mount_tmp_, entry_;
        bool playground_mounted_ = false, mount_tmp_created_ = false, mount_tmp_mounted_ = false,
             entry_mounted_ = false;
};

int LegacyChain::make_playground() {
        OwnedStr p{strdup("/tmp/propagate.XXXXXX")};
        if (!p)
                return -ENOMEM;
        if (!mkdtemp(p.get()))
                return log_debug_errno(errno, "Failed to create playground %s: %m", p.get());
        playground_ = std::move(p);

        // Our own mount under a slave parent: it neither leaks to the host nor is pinned by sharing.
        if (int r = mount_verbose_full(LOG_DEBUG, playground_.get(), playground_.get(), nullptr, MS_BIND, nullptr,
                                       false);
            r < 0)
                return r;
        playground_mounted_ = true;
        return mount_verbose_full(LOG_DEBUG, nullptr, playground_.get(), nullptr, MS_SLAVE, nullptr, false);
}

int LegacyChain::mount_source() {
        mount_tmp_.reset(path_join(playground_.get(), "mount"));
        if (!mount_tmp_)
                return -ENOMEM;
        int r = req_.is_image() ? mkdir_p(mount_tmp_.get(), 0700)
                                : make_mount_point_inode_from_stat(req_.st, mount_tmp_.get(), 0700);
        if (r < 0)
                return log_debug_errno(r, "Failed to create temporary mount point %s: %m", mount_tmp_.get());
        mount_tmp_created_ = true;

        if (req_.is_image())
                r = verity_dissect_and_mount(req_.src_fd, req_.src, mount_tmp_.get(), req_.options, req_.image_policy,
                                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        else
                r = mount_verbose_full(LOG_DEBUG, format_proc_fd_path(req_.src_fd), mount_tmp_.get(), nullptr, MS_BIND,
                                       nullptr, true);
        if (r < 0)
                return r;
        mount_tmp_mounted_ = true;

        // Read-only before it can be seen anywhere else.
        if (req_.flags & MOUNT_IN_NAMESPACE_READ_ONLY)
                return mount_verbose_full(LOG_DEBUG, nullptr, mount_tmp_.get(), nullptr,
                                          MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr, false);
        return 0;
}

int LegacyChain::hand_over() {
        OwnedStr e{path_join(req_.propagate_path, "XXXXXX")};
        if (!e)
                return -ENOMEM;
        int r = 0;
        if (req_.directory_like()) {
                if (!mkdtemp(e.get()))
                        r = -errno;
        } else if (int fd = mkostemp_safe(e.get()); fd < 0)
                r = fd;
        else
                safe_close(fd);
        if (r < 0)
                return log_debug_errno(r, "Cannot create propagation file or directory %s: %m", e.get());
        entry_ = std::move(e);

        if (r = mount_verbose_full(LOG_DEBUG, mount_tmp_.get(), entry_.get(), nullptr, MS_MOVE, nullptr, false); r < 0)
                return r;
        mount_tmp_mounted_ = false;
        entry_mounted_ = true;
        return 0;
}

int LegacyChain::set_up() {
        if (int r = make_playground(); r < 0)
                return r;
        if (int r = mount_source(); r < 0)
                return r;
        if (int r = hand_over(); r < 0)
                return r;

        // The playground is done with; only the hand-over entry stays until the target took the mount.
        remove_inode(mount_tmp_.get());
        mount_tmp_created_ = false;
        (void) umount_verbose(LOG_DEBUG, playground_.get(), UMOUNT_NOFOLLOW);
        playground_mounted_ = false;
        (void) rmdir(playground_.get());
        playground_.reset();
        return 0;
}

int mount_in_namespace_legacy(const MountRequest &req) {
        // The trailing slash makes a file or a dangling link there fail too.
        OwnedStr slashed{strjoin(req.propagate_path, "/")};
        if (!slashed)
                return -ENOMEM;
        if (faccessat(AT_FDCWD, slashed.get(), F_OK, AT_SYMLINK_NOFOLLOW) < 0) {
                int r = errno == ENOENT ? -EOPNOTSUPP : -errno;
                return log_debug_errno(r, "Target does not allow propagation of mount points");
        }

        LegacyChain chain{req};
        if (int r = chain.set_up(); r < 0)
                return r;

        return run_in_target(req, "Failed to mount", [&]() -> int {
                if (req.flags & MOUNT_IN_NAMESPACE_MAKE_FILE_OR_DIRECTORY) {
                        if (req.is_image())
                                (void) mkdir_p(req.dest, 0755);
                        else {
                                (void) mkdirat_parents(AT_FDCWD, req.dest, 0755);
                                (void) make_mount_point_inode_from_stat(req.st, req.dest, 0700);
                        }
                }

                OwnedStr name;
                if (int r = path_extract_filename(chain.entry(), name.put()); r < 0)
                        return log_debug_errno(r,
                                               "Failed to extract filename from propagation file or directory '%s': %m",
                                               chain.entry());
                OwnedStr incoming{path_join(req.incoming_path, name.get())};
                if (!incoming)
                        return log_oom_debug();
                return mount_verbose_full(LOG_DEBUG, incoming.get(), req.dest, nullptr, MS_MOVE, nullptr, false);
        });
}

int set_read_only(int mount_fd, unsigned flags, const char *src) {
        struct mount_attr attr = {.attr_set = MOUNT_ATTR_RDONLY};
        if (mount_setattr(mount_fd, "", AT_EMPTY_PATH | flags, &attr, MOUNT_ATTR_SIZE_VER0) < 0)
                return log_debug_errno(errno, "Failed to set mount for '%s' to read only: %m", src);
        return 0;
}

int set_detached_mounts_read_only(DissectedImage *image, const char *src) {
        for (const DissectedPartition &p : image->partitions)
                if (p.fsmount_fd >= 0)
                        if (int r = set_read_only(p.fsmount_fd, AT_RECURSIVE, src); r < 0)
                                return r;
        return 0;
}

int mount_in_namespace_new_api(const MountRequest &req) {
        OwnedDissectedImage image;
        OwnedFd clone;
        if (req.is_image()) {
                if (int r = verity_dissect_and_mount(req.src_fd, req.src, nullptr, req.options, req.image_policy,
                                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, image.put());
                    r < 0)
                        return log_debug_errno(r, "Failed to dissect and mount image '%s': %m", req.src);
                // The detached mounts come writable from a writable image; attaching them with the
                // read-only flag would not change that, and the target could write into the image.
                if (req.flags & MOUNT_IN_NAMESPACE_READ_ONLY)
                        if (int r = set_detached_mounts_read_only(image.get(), req.src); r < 0)
                                return r;
        } else {
                // The source mount alone: what is mounted below it stays behind.
                clone.reset(open_tree(req.src_fd, "",
                                      OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH));
                if (!clone)
                        return log_debug_errno(errno, "Failed to open mount source '%s': %m", req.src);

                // Read-only while still detached, so that no one in the target ever sees it writable.
                if (req.flags & MOUNT_IN_NAMESPACE_READ_ONLY)
                        if (int r = set_read_only(clone.get(), 0, req.src); r < 0)
                                return r;
        }

        return run_in_target(req, "Failed to mount into namespace", [&]() -> int {
                const bool make = req.flags & MOUNT_IN_NAMESPACE_MAKE_FILE_OR_DIRECTORY;
                if (make) {
                        (void) mkdirat_parents(AT_FDCWD, req.dest, 0755);
                        if (!req.is_image())
                                (void) make_mount_point_inode_from_stat(req.st, req.dest, 0700);
                }

                if (!req.is_image())
                        return mount_exchange_graceful(clone.get(), req.dest, true);

                DissectImageFlags f = DISSECT_IMAGE_EXCHANGE_MOUNTS | DISSECT_IMAGE_USERSPACE_VERITY_OK;
                if (make)
                        f |= DISSECT_IMAGE_MAKE_MOUNT_DIRS;
                if (req.flags & MOUNT_IN_NAMESPACE_READ_ONLY)
                        f |= DISSECT_IMAGE_RO;
                return dissected_image_mount(image.get(), req.dest, UID_INVALID, UID_INVALID, -EBADF, f);
        });
}

int mount_in_namespace(const PidRef *target, const char *propagate_path, const char *incoming_path, const char *src,
                       const char *dest, MountInNamespaceFlags flags, const MountOptions *options,
                       const ImagePolicy *image_policy) {
        assert_se(propagate_path);
        assert_se(incoming_path);
        assert_se(src);
        assert_se(dest);
        assert_se((flags & MOUNT_IN_NAMESPACE_IS_IMAGE) || (!options && !image_policy));

        if (!pidref_is_set(target))
                return -ESRCH;

        OwnedFd pidns_fd, mntns_fd, root_fd;
        if (int r = pidref_namespace_open(target, pidns_fd.put(), mntns_fd.put(), nullptr, nullptr, root_fd.put());
            r < 0)
                return log_debug_errno(r, "Failed to retrieve FDs of the target process' namespace: %m");

        int r = inode_same_at(mntns_fd.get(), "", AT_FDCWD, "/proc/self/ns/mnt", AT_EMPTY_PATH);
        if (r < 0)
                return log_debug_errno(r, "Failed to determine if mount namespaces are equal: %m");
        if (r > 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "Failed to activate bind mount in target, not running in a mount namespace.");

        OwnedStr chased;
        OwnedFd src_fd;
        if (r = chase(src, nullptr, static_cast<ChaseFlags>(0), chased.put(), src_fd.put()); r < 0)
                return log_debug_errno(r, "Failed to resolve source path '%s': %m", src);
        log_debug("Chased source path '%s': %s", src, chased.get());

        struct stat st;
        if (fstat(src_fd.get(), &st) < 0)
                return log_debug_errno(errno, "Failed to stat() resolved source path '%s': %m", src);
        if (S_ISLNK(st.st_mode))
                return log_debug_errno(SYNTHETIC_ERRNO(ELOOP), "Source path '%s' can't be a symbolic link.", src);

        const MountRequest req = {
                .propagate_path = propagate_path,
                .incoming_path = incoming_path,
                .src = chased.get(),
                .src_fd = src_fd.get(),
                .st = &st,
                .dest = dest,
                .flags = flags,
                .options = options,
                .image_policy = image_policy,
                .pidns_fd = pidns_fd.get(),
                .mntns_fd = mntns_fd.get(),
                .root_fd = root_fd.get(),
        };
        if (!mount_new_api_supported())
                return mount_in_namespace_legacy(req);
        return mount_in_namespace_new_api(req);
}

} // namespace

int bind_mount_in_namespace(const PidRef *target, const char *propagate_path, const char *incoming_path,
                            const char *src, const char *dest, MountInNamespaceFlags flags) {
        return mount_in_namespace(target, propagate_path, incoming_path, src, dest,
                                  flags & ~MOUNT_IN_NAMESPACE_IS_IMAGE, nullptr, nullptr);
}

int mount_image_in_namespace(const PidRef *target, const char *propagate_path, const char *incoming_path,
                             const char *src, const char *dest, MountInNamespaceFlags flags,
                             const MountOptions *options, const ImagePolicy *image_policy) {
        return mount_in_namespace(target, propagate_path, incoming_path, src, dest, flags | MOUNT_IN_NAMESPACE_IS_IMAGE,
                                  options, image_policy);
}

int path_is_network_fs_harder_at(int dir_fd, const char *path) {
        int opened = xopenat_full(dir_fd, path, O_PATH | O_CLOEXEC | O_NOFOLLOW, static_cast<XOpenFlags>(0), 0);
        if (opened < 0)
                return opened;
        OwnedFd fd{opened};

        if (int r = fd_is_network_fs(fd.get()); r != 0)
                return r;

        // A local block device can still need the network (iSCSI and the like): its mount says so.
        int mnt_id;
        if (int r = path_get_mnt_id_at(fd.get(), "", &mnt_id); r < 0)
                return log_debug_errno(r, "Failed to get mount ID: %m");

        OwnedMntTable table;
        OwnedMntIter iter;
        if (int r = libmount_parse(nullptr, nullptr, table.put(), iter.put()); r < 0)
                return log_debug_errno(r, "Failed to parse /proc/self/mountinfo: %m");

        for (;;) {
                struct libmnt_fs *fs;
                int r = mnt_table_next_fs(table.get(), iter.get(), &fs);
                if (r < 0)
                        return log_debug_errno(r, "Failed to get next entry from /proc/self/mountinfo: %m");
                if (r > 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(ESTALE),
                                               "Cannot find mount ID %i from /proc/self/mountinfo.", mnt_id);
                if (mnt_fs_get_id(fs) != mnt_id)
                        continue;

                OwnedStr fstype{strdup(strempty(mnt_fs_get_fstype(fs)))};
                OwnedStr options{strdup(strempty(mnt_fs_get_options(fs)))};
                if (!fstype || !options)
                        return log_oom_debug();

                if (fstype_is_network(fstype.get()))
                        return 1;
                r = fstab_filter_options(options.get(), "_netdev\0", nullptr, nullptr, nullptr, nullptr);
                return r < 0 ? r : r > 0;
        }
}
