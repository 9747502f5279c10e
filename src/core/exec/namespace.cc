// The namespace entries' release and the kernel's namespace kinds.
#include "namespace.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <linux/loop.h>
#include <sys/file.h>
#include <sys/mount.h>

#include "alloc-util.h"
#include "base-filesystem.h"
#include "extension-util.h"
#include "fd-util.h"
#include "label-util.h"
#include "lock-util.h"
#include "log.h"
#include "loopback-setup.h"
#include "macro.h"
#include "mkdir.h"
#include "mount-util.h"
#include "mountpoint-util.h"
#include "namespace-apply.h"
#include "owned.h"
#include "parse-util.h"
#include "socket-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"
#include "tmpfile-util.h"
#include "loop-util.h"
#include "vexmora/vx-id128.h"
#include "path-util.h"
#include "string-table.h"

namespace {

// These tables are indexed by enum value, so the order of the strings has to follow the order of
// the enum constants. For example, index 3 here is "tmpfs", which matches PROTECT_HOME_TMPFS.
// Swapping two strings would still compile but would silently change what a setting means.
constexpr const char *protect_home_table[] = {"no", "yes", "read-only", "tmpfs"};
constexpr const char *protect_system_table[] = {"no", "yes", "full", "strict"};
constexpr const char *protect_control_groups_table[] = {"no", "yes", "private", "strict"};
constexpr const char *protect_proc_table[] = {"default", "noaccess", "invisible", "ptraceable"};
constexpr const char *proc_subset_table[] = {"all", "pid"};
constexpr const char *private_tmp_table[] = {"no", "connected", "disconnected"};
constexpr const char *private_users_table[] = {"no", "self", "identity"};
constexpr const char *private_pids_table[] = {"no", "yes"};
// The assertion below ties only the number of names to the enum: a forgotten entry stops the
// build, a wrong order does not.
constexpr const char *namespace_type_table[] = {"cgroup", "ipc", "net", "mnt", "pid", "user", "uts", "time"};
static_assert(ELEMENTSOF(namespace_type_table) == _NAMESPACE_TYPE_MAX);

} // namespace

// The last argument is the value a true boolean word stands for. It matters most where the table
// has no "yes": for private_tmp a true word gives PRIVATE_TMP_CONNECTED, for private_users
// PRIVATE_USERS_SELF.
DEFINE_STRING_TABLE_LOOKUP_WITH_BOOLEAN(protect_home, ProtectHome, protect_home_table, PROTECT_HOME_YES)
DEFINE_STRING_TABLE_LOOKUP_WITH_BOOLEAN(protect_system, ProtectSystem, protect_system_table, PROTECT_SYSTEM_YES)
DEFINE_STRING_TABLE_LOOKUP_WITH_BOOLEAN(protect_control_groups, ProtectControlGroups, protect_control_groups_table,
                                        PROTECT_CONTROL_GROUPS_YES)
DEFINE_STRING_TABLE_LOOKUP(protect_proc, ProtectProc, protect_proc_table)
DEFINE_STRING_TABLE_LOOKUP(proc_subset, ProcSubset, proc_subset_table)
DEFINE_STRING_TABLE_LOOKUP_WITH_BOOLEAN(private_tmp, PrivateTmp, private_tmp_table, PRIVATE_TMP_CONNECTED)
DEFINE_STRING_TABLE_LOOKUP_WITH_BOOLEAN(private_users, PrivateUsers, private_users_table, PRIVATE_USERS_SELF)
DEFINE_STRING_TABLE_LOOKUP_WITH_BOOLEAN(private_pids, PrivatePIDs, private_pids_table, PRIVATE_PIDS_YES)
DEFINE_STRING_TABLE_LOOKUP(namespace_type, NamespaceType, namespace_type_table)

void bind_mount_free_many(BindMount *b, size_t n) {
        // A NULL array is fine as long as the count is 0. The count comes by value, so the caller
        // has to reset its own pointer and count afterwards.
        assert(b || n == 0);
        for (size_t i = 0; i < n; i++) {
                free(b[i].source);
                free(b[i].destination);
        }
        free(b);
}

// Returning NULL lets the caller release and clear its pointer in one assignment, while the count
// is zeroed through n.
MountImage *mount_image_free_many(MountImage *m, size_t *n) {
        assert(n);
        assert(m || *n == 0);
        for (size_t i = 0; i < *n; i++) {
                free(m[i].source);
                free(m[i].destination);
                // The options are a separate allocation of their own, so they have to go before
                // the array that holds the pointer to them.
                mount_options_free_all(m[i].mount_options);
        }
        free(m);
        *n = 0;
        return nullptr;
}

void temporary_filesystem_free_many(TemporaryFileSystem *t, size_t n) {
        assert(t || n == 0);
        for (size_t i = 0; i < n; i++) {
                free(t[i].path);
                free(t[i].options);
        }
        free(t);
}

// The strings are copied before the array grows, so a failed copy leaves the array untouched. The
// item must not point into *b itself, because its flags are read after reallocarray() may have
// moved the array.
int bind_mount_add(BindMount **b, size_t *n, const BindMount *item) {
        assert(b);
        assert(n);
        assert(item);
        OwnedStr s{strdup(item->source)}, d{strdup(item->destination)};
        if (!s || !d)
                return -ENOMEM;
        // reallocarray() also fails when the size multiplication overflows. On failure the old
        // block stays valid and *b still points to it; on success *b has to be updated at once, as
        // the old pointer may be gone.
        auto *a = static_cast<BindMount *>(reallocarray(*b, *n + 1, sizeof(BindMount)));
        if (!a)
                return -ENOMEM;
        *b = a;
        // With *n at 2, the array now has room for 3, the entry goes to index 2 and *n becomes 3.
        // The release() calls hand the strings to the array, so from here bind_mount_free_many()
        // is what frees them.
        a[(*n)++] = BindMount{.source = s.release(),
                              .destination = d.release(),
                              .read_only = item->read_only,
                              .nodev = item->nodev,
                              .nosuid = item->nosuid,
                              .noexec = item->noexec,
                              .recursive = item->recursive,
                              .ignore_enoent = item->ignore_enoent,
                              .idmapped = false,
                              .uid = 0,
                              .gid = 0};
        return 0;
}

// Works like bind_mount_add(): all copies are made first and held by local owners, so each early
// return frees them and leaves the array's entries and count as they were. Here too the item must
// not lie inside *m.
int mount_image_add(MountImage **m, size_t *n, const MountImage *item) {
        assert(m);
        assert(n);
        assert(item);
        OwnedStr s{strdup(item->source)}, d;
        if (!s)
                return -ENOMEM;
        // Extension images have no destination; d then stays empty and the new entry gets NULL.
        if (item->destination) {
                d.reset(strdup(item->destination));
                if (!d)
                        return -ENOMEM;
        }
        // This needs a deep copy because mount_image_free_many() frees the options of each entry;
        // sharing the item's list would free it twice.
        OwnedMountOptions o;
        if (int r = mount_options_dup(item->mount_options, o.put()); r < 0)
                return r;
        auto *a = static_cast<MountImage *>(reallocarray(*m, *n + 1, sizeof(MountImage)));
        if (!a)
                return -ENOMEM;
        *m = a;
        a[(*n)++] = MountImage{.source = s.release(),
                               .destination = d.release(),
                               .mount_options = o.release(),
                               .ignore_enoent = item->ignore_enoent,
                               .type = item->type};
        return 0;
}

int temporary_filesystem_add(TemporaryFileSystem **t, size_t *n, const char *path, const char *options) {
        assert(t);
        assert(n);
        assert(path);
        OwnedStr p{strdup(path)}, o;
        if (!p)
                return -ENOMEM;
        // NULL and "" are folded into one case, so a reader of the entry needs to test only for
        // NULL.
        if (options && *options) {
                o.reset(strdup(options));
                if (!o)
                        return -ENOMEM;
        }
        auto *a = static_cast<TemporaryFileSystem *>(reallocarray(*t, *n + 1, sizeof(TemporaryFileSystem)));
        if (!a)
                return -ENOMEM;
        *t = a;
        a[(*n)++] = TemporaryFileSystem{.path = p.release(), .options = o.release()};
        return 0;
}

// The range check has to come first, since the type is used as an index into namespace_info. The
// answer relies on a mounted /proc: without one, each type is reported as unsupported.
bool ns_type_supported(NamespaceType type) {
        if (type < 0 || type >= _NAMESPACE_TYPE_MAX)
                return false;
        char path[64] = "/proc/self/ns/";
        // The buffer is 64 bytes and the prefix takes 14, so at most 64 - 14 - 1 = 49 characters
        // of the name are appended, which leaves room for the terminating zero.
        strncat(path, namespace_info[type].proc_name, sizeof(path) - strlen(path) - 1);
        return access(path, F_OK) >= 0;
}

namespace {

// Sets the umask for a scope and puts the old one back.
class UmaskScope {
      public:
        // The umask belongs to the whole process, not to a thread, so the scopes in this code are
        // kept as short as the work allows.
        explicit UmaskScope(mode_t m) noexcept : old_(umask(m)) {}
        // A copy would restore the old mask a second time, possibly after another scope has set
        // its own.
        UmaskScope(const UmaskScope &) = delete;
        UmaskScope &operator=(const UmaskScope &) = delete;
        ~UmaskScope() { umask(old_); }

      private:
        mode_t old_;
};

// Creates a missing /tmp or /var/tmp whole: a fully prepared sibling renamed into place, so that a
// racing process never sees it half made.
int create_tmp_prefix(const char *prefix) {
        {
                // With the mask at 0 the parents get exactly 0755, whatever umask the process was
                // started with.
                UmaskScope u{0};
                if (int r = mkdirat_parents_label(AT_FDCWD, prefix, 0755); r < 0)
                        return r;
        }
        OwnedStr t;
        // The temporary name is derived from prefix, so it lies in the same directory; a rename
        // works only within one file system.
        if (int r = tempfn_random(prefix, nullptr, t.put()); r < 0)
                return r;
        {
                UmaskScope u{0};
                if (int r = mkdirat_label(AT_FDCWD, t.get(), 0777); r < 0)
                        return r;
        }
        // Armed only once the sibling exists. It removes the directory on each later return except
        // the successful rename, including the case where another process won the race.
        ScopeGuard remove_sibling{[&t] { (void) rmdir(t.get()); }};
        // The sticky bit is set while the directory still has its temporary name, so prefix never
        // appears world-writable without it.
        if (chmod(t.get(), 01777) < 0)
                return -errno;
        // RENAME_NOREPLACE makes the rename fail with EEXIST when prefix has appeared meanwhile. A
        // plain rename could replace an empty directory that another process already uses.
        if (renameat2(AT_FDCWD, t.get(), AT_FDCWD, prefix, RENAME_NOREPLACE) < 0)
                // Another process made it first: theirs is as good as ours.
                return errno == EEXIST ? 0 : -errno;
        remove_sibling.disarm();
        return 0;
}

// Returns a new descriptor the caller has to close, or a negative errno.
int shareable_ns_open_own(const char *name) {
        OwnedStr p{path_join("/proc/self/ns", name)};
        if (!p)
                return -ENOMEM;
        int fd = open(p.get(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        return fd < 0 ? -errno : fd;
}

} // namespace

// Results are gathered in x and y and handed out only at the end, so the output pointers stay
// unset on failure. There are two good outcomes: a new private directory with a "tmp" inside, or
// the shared empty directory with no inner path.
int setup_one_tmp_dir(const char *id, const char *prefix, char **path, char **tmp_path) {
        assert(id);
        assert(prefix);
        assert(path);

        vx_id128_t boot_id;
        if (int r = vx_id128_get_boot(&boot_id); r < 0)
                return r;
        char bid[VX_ID128_STRING_MAX];
        // The boot ID in the name lets directories left from an earlier boot be told apart from
        // current ones. For "/tmp" and an id of "abc" the result is "/tmp/vexmora-private-<boot
        // id>-abc-XXXXXX", whose last six characters mkdtemp() replaces in place.
        OwnedStr x{strjoin(prefix, "/vexmora-private-", vx_id128_to_string(boot_id, bid), "-", id, "-XXXXXX")};
        if (!x)
                return -ENOMEM;

        // Only a missing prefix is created; any other access() error is returned, as creating the
        // directory would not cure it.
        if (access(prefix, F_OK) < 0) {
                if (errno != ENOENT)
                        return -errno;
                if (int r = create_tmp_prefix(prefix); r < 0)
                        return r;
        }

        OwnedStr y;
        bool made;
        {
                UmaskScope u{0077};
                // Restoring the umask at the end of this block cannot fail, so the errno of
                // mkdtemp() is still intact when the else branch reads it.
                made = mkdtemp(x.get());
        }
        if (made) {
                y.reset(path_join(x.get(), "tmp"));
                if (!y)
                        return -ENOMEM;
                {
                        // The inner directory has to be writable by any user, so the mask must not
                        // strip bits from 01777. Other users of the host are still kept out by the
                        // 0700 directory around it.
                        UmaskScope u{0000};
                        if (mkdir(y.get(), 01777) < 0)
                                return -errno;
                }
                if (int r = label_fix_full(AT_FDCWD, y.get(), prefix, LabelFixFlags{}); r < 0)
                        return r;
        } else {
                int e = errno;
                // Only these errors lead to the fallback; others, such as EACCES, are passed on.
                if (!IN_SET(e, EROFS, EFBIG, ENOSPC, EDQUOT))
                        return -e;
                // Read-only or full: the unit gets an empty, read-only /tmp rather than none.
                x.reset(strdup(RUN_VEXMORA_EMPTY));
                if (!x)
                        return -ENOMEM;
                // This scope lasts until the end of the branch and covers both the parents' 0755
                // and the 0500 below.
                UmaskScope u{0000};
                if (int r = mkdirat_parents_label(AT_FDCWD, RUN_VEXMORA_EMPTY, 0755); r < 0)
                        return r;
                // All runtimes that fall back share this one directory, so finding it already
                // there is the normal case. For the same reason namespace_cleanup_tmpdir() must
                // not remove it.
                if (mkdir(RUN_VEXMORA_EMPTY, 0500) < 0 && errno != EEXIST)
                        return -errno;
        }

        *path = x.release();
        // In the fallback y is empty, so *tmp_path becomes NULL; setup_tmp_dirs() relies on that
        // to know there is no inner directory to remove. Without tmp_path the string is freed on
        // return.
        if (tmp_path)
                *tmp_path = y.release();
        return 0;
}

// Both directories are set up or neither is handed out: the outputs are written only after the
// second call has succeeded.
int setup_tmp_dirs(const char *id, char **tmp_dir, char **var_tmp_dir) {
        assert(id);
        assert(tmp_dir);
        assert(var_tmp_dir);

        OwnedStr a, a_tmp, b;
        if (int r = setup_one_tmp_dir(id, "/tmp", a.put(), a_tmp.put()); r < 0)
                return r;
        if (int r = setup_one_tmp_dir(id, "/var/tmp", b.put(), nullptr); r < 0) {
                // rmdir() removes only empty directories, so the inner "tmp" has to go before its
                // parent. If /tmp ended in the fallback, a_tmp is empty and the cleanup call below
                // frees the string but spares the shared directory.
                if (a_tmp)
                        (void) rmdir(a_tmp.get());
                (void) namespace_cleanup_tmpdir(a.release());
                return r;
        }
        *tmp_dir = a.release();
        *var_tmp_dir = b.release();
        return 0;
}

// Takes ownership of p and accepts NULL. A directory that still has contents, such as its "tmp",
// stays in place, because rmdir() fails and its result is ignored. Keeping errno lets callers use
// this on error paths.
char *namespace_cleanup_tmpdir(char *p) {
        PROTECT_ERRNO;
        if (p && !streq(p, RUN_VEXMORA_EMPTY))
                (void) rmdir(p);
        free(p);
        return nullptr;
}

// The socket pair acts as a one-slot store: [0] is read, [1] is written, and an empty queue means
// no namespace exists yet. The first process creates the namespace and queues its descriptor;
// later ones join it.
int setup_shareable_ns(int ns_storage_socket[2], unsigned long nsflag) {
        assert(ns_storage_socket[0] >= 0);
        assert(ns_storage_socket[1] >= 0);
        const char *name = namespace_single_flag_to_string(nsflag);
        assert(name);

        // The lock covers the look, the unshare and the send together. Otherwise two processes
        // could both find the queue empty and end up in different namespaces.
        if (int r = posix_lock(ns_storage_socket[0], LOCK_EX); r < 0)
                return r;
        ScopeGuard unlock{[&] { (void) posix_lock(ns_storage_socket[0], LOCK_UN); }};

        // The stored descriptor stays queued for the next process; we get a copy.
        int fd = receive_one_fd(ns_storage_socket[0], MSG_PEEK | MSG_DONTWAIT);
        if (fd >= 0) {
                OwnedFd ns{fd};
                return setns(ns.get(), static_cast<int>(nsflag)) < 0 ? -errno : 0;
        }
        // -EAGAIN is what an empty queue gives with MSG_DONTWAIT; any other error says nothing
        // about the store and is returned.
        if (fd != -EAGAIN)
                return fd;

        // From here on the process is in the new namespace, even if a later step fails and an
        // error is returned.
        if (unshare(static_cast<int>(nsflag)) < 0)
                return -errno;
        // A new network namespace starts with its loopback interface down. Bringing it up is best
        // effort and does not affect the result.
        if (nsflag == CLONE_NEWNET)
                (void) loopback_setup();

        // This must follow unshare(), since /proc/self/ns shows the namespace the process is in
        // now.
        fd = shareable_ns_open_own(name);
        if (fd < 0)
                return fd;
        OwnedFd ns{fd};
        if (int r = send_one_fd(ns_storage_socket[1], ns.get(), MSG_DONTWAIT); r < 0)
                return r;
        return 1;
}

// Uses the same lock and queue protocol as setup_shareable_ns(), but fills the store from a path
// and never moves the calling process into the namespace. A later setup_shareable_ns() on the same
// pair then joins what was stored here.
int open_shareable_ns_path(int ns_storage_socket[2], const char *path, unsigned long nsflag) {
        assert(ns_storage_socket[0] >= 0);
        assert(ns_storage_socket[1] >= 0);
        assert(path);

        if (int r = posix_lock(ns_storage_socket[0], LOCK_EX); r < 0)
                return r;
        ScopeGuard unlock{[&] { (void) posix_lock(ns_storage_socket[0], LOCK_UN); }};

        int fd = receive_one_fd(ns_storage_socket[0], MSG_PEEK | MSG_DONTWAIT);
        if (fd >= 0) {
                // Only the presence of a stored descriptor matters. Closing this copy leaves the
                // queued one for others, because MSG_PEEK did not take it out.
                safe_close(fd);
                return 0;
        }
        if (fd != -EAGAIN)
                return fd;

        OwnedFd ns{open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY)};
        if (!ns)
                return -errno;
        // 0 means the file is not a namespace of the wanted type. -EUCLEAN is the one error that
        // does not stop the function; the descriptor is then stored as opened.
        int r = fd_is_ns(ns.get(), nsflag);
        if (r == 0)
                return -EINVAL;
        if (r < 0 && r != -EUCLEAN)
                return r;
        if (r = send_one_fd(ns_storage_socket[1], ns.get(), MSG_DONTWAIT); r < 0)
                return r;
        return 1;
}

namespace {

constexpr const char ROOTFS_STAGING[] = "/run/vexmora/mount-rootfs";

constexpr DissectImageFlags kRootImageFlags =
        DISSECT_IMAGE_LOOP_DISCARD | DISSECT_IMAGE_ANY_LINUX_AS_ROOT | DISSECT_IMAGE_ANY_VAR_UUID |
        DISSECT_IMAGE_CHECK_FS | DISSECT_IMAGE_USR_WITHOUT_ROOT | DISSECT_IMAGE_NEED_ROOT | DISSECT_IMAGE_GROW_FS |
        DISSECT_IMAGE_MAKE_PARTITION_NODES | DISSECT_IMAGE_PIN_PARTITION_NODES | DISSECT_IMAGE_USERSPACE_VERITY_OK;

// What counts is whether the image's own /home could still be written. A tmpfs or bind mount
// placed exactly at /home covers it, so a match is enough even when that mount itself is writable.
bool home_read_only(const NamespaceParameters *p) {
        if (p->protect_home != PROTECT_HOME_NO)
                return true;
        if (prefixed_path_strv_contains(p->read_only_paths, "/home") ||
            prefixed_path_strv_contains(p->inaccessible_paths, "/home") ||
            prefixed_path_strv_contains(p->empty_directories, "/home"))
                return true;
        for (size_t i = 0; i < p->n_temporary_filesystems; i++)
                if (path_compare(p->temporary_filesystems[i].path, "/home") == 0)
                        return true;
        for (size_t i = 0; i < p->n_bind_mounts; i++)
                if (path_compare(p->bind_mounts[i].destination, "/home") == 0)
                        return true;
        return false;
}

// A root image whose /, /home and the rest all end up read-only can be opened read-only too.
bool root_image_read_only(const NamespaceParameters *p) {
        // A single read-write path, wherever it lies, makes the answer false. Strict system
        // protection plus protected home gives true, but adding "/var" to read_write_paths gives
        // false and the device is opened writable.
        return (p->protect_system == PROTECT_SYSTEM_STRICT || prefixed_path_strv_contains(p->read_only_paths, "/")) &&
               home_read_only(p) && strv_isempty(p->read_write_paths);
}

// These errors mean that privilege or kernel support is lacking, and setup_namespace() turns them
// into -ENOANO. Others, such as ENOSPC at the namespace limit, keep their own code.
bool unshare_errno_is_refusal(int e) {
        return IN_SET(e, EPERM, EACCES, ENOSYS, ENOTTY, ENOPROTOOPT, EPROTONOSUPPORT, ESOCKTNOSUPPORT, EOPNOTSUPP,
                      EPFNOSUPPORT, EAFNOSUPPORT);
}

// Holds all that must outlive the preparation until the image is mounted. Members are destroyed in
// reverse order, so the image goes before the loop device it was dissected from.
struct RootImage {
        OwnedLoopDevice loop;
        OwnedDissectedImage image;
        OwnedFd userns;
        DissectImageFlags flags{};
        // Stands in for verity settings the caller has none of; a signature partition may fill it.
        VeritySettings no_verity = VERITY_SETTINGS_DEFAULT;
        ~RootImage() { verity_settings_done(&no_verity); }
};

// Runs before the mount namespace is unshared and leaves in ri what mount_root() needs. Its flags
// are used again for the mount, so device and mount agree on being read-only.
int prepare_root_image(const NamespaceParameters *p, RootImage *ri) {
        ri->flags = kRootImageFlags;
        if (root_image_read_only(p))
                ri->flags |= DISSECT_IMAGE_RO_DEVICE | DISSECT_IMAGE_RO_MOUNT;
        // Separate verity data means the image file is a bare file system, so no partition table
        // is looked for and the loop device below is made without LO_FLAGS_PARTSCAN.
        if (p->verity && p->verity->data_path)
                ri->flags |= DISSECT_IMAGE_NO_PARTITION_TABLE;

        // Outside the system scope the image comes from imgattachd and the function returns here.
        // ri->loop then stays empty, which mount_root() checks before unlocking it.
        if (p->runtime_scope != RUNTIME_SCOPE_SYSTEM) {
                ri->userns.reset(namespace_open_by_type(NAMESPACE_USER));
                if (ri->userns.get() < 0)
                        return log_debug_errno(ri->userns.get(), "Failed to open our own user namespace: %m");
                return imgattachd_mount_image(p->root_image, ri->userns.get(), p->root_image_policy, ri->flags,
                                              ri->image.put());
        }

        VeritySettings *verity = p->verity ? const_cast<VeritySettings *>(p->verity) : &ri->no_verity;
        int open_flags = (ri->flags & DISSECT_IMAGE_RO_DEVICE) ? O_RDONLY : -1;
        uint32_t loop_flags = (ri->flags & DISSECT_IMAGE_NO_PARTITION_TABLE) ? 0 : LO_FLAGS_PARTSCAN;
        // The device is created with a shared lock, which is held until mount_root() has mounted
        // the image.
        if (int r = loop_device_make_by_path_at(AT_FDCWD, p->root_image, open_flags, UINT32_MAX, loop_flags, LOCK_SH,
                                                ri->loop.put());
            r < 0)
                return log_debug_errno(r, "Failed to create loop device for root image: %m");
        if (int r = dissect_loop_device(ri->loop.get(), verity, p->root_image_options, p->root_image_policy, ri->flags,
                                        ri->image.put());
            r < 0)
                return log_debug_errno(r, "Failed to dissect image: %m");
        // The signature partition has to be loaded before decryption, which gets the same verity
        // settings and so sees what was added to them.
        if (int r = dissected_image_load_verity_sig_partition(ri->image.get(), ri->loop.get()->fd, verity); r < 0)
                return r;
        if (int r = dissected_image_decrypt(ri->image.get(), nullptr, verity, ri->flags); r < 0)
                return log_debug_errno(r, "Failed to decrypt dissected image: %m");
        return 0;
}

// Makes sure root is a mount point holding the future root file system, from one of three sources:
// the prepared image, the root directory itself, or the host's "/".
int mount_root(const NamespaceParameters *p, const char *root, RootImage *ri) {
        if (p->root_image) {
                if (int r = dissected_image_mount(ri->image.get(), root, UID_INVALID, UID_INVALID, ri->userns.get(),
                                                  ri->flags);
                    r < 0)
                        return log_debug_errno(r, "Failed to mount root image: %m");
                if (ri->loop)
                        if (int r = loop_device_flock(ri->loop.get(), LOCK_UN); r < 0)
                                return log_debug_errno(r, "Failed to release lock on loopback block device: %m");
                // Done only after the mount has succeeded; on an earlier error the image is still
                // released through the owner in ri.
                if (int r = dissected_image_relinquish(ri->image.get()); r < 0)
                        return log_debug_errno(r, "Failed to relinquish dissected image: %m");
                return 0;
        }
        if (p->root_directory) {
                // A root directory that is a mount point already needs no bind mount. Otherwise it
                // is bound onto itself below, since switching the root requires a mount point.
                int r = path_is_mount_point_full(root, nullptr, AT_SYMLINK_FOLLOW);
                if (r < 0)
                        return log_debug_errno(r, "Failed to detect that %s is a mount point or not: %m", root);
                if (r > 0)
                        return 0;
        }
        // Without a root directory, "/" is bound to the staging path. MS_REC brings along the
        // mounts below it, such as a separate /home.
        return mount_verbose_full(LOG_DEBUG, p->root_directory ? root : "/", root, nullptr, MS_BIND | MS_REC, nullptr,
                                  false);
}

} // namespace

// Whatever can fail early, namely preparing the image and building the list, comes before
// unshare(), so those errors leave the process in its old mount namespace. After that the order is
// fixed: cut propagation, mount the root, apply the list, switch, set the final propagation.
int setup_namespace(const NamespaceParameters *p, char **error_path) {
        assert(p);

        // Stays in force for the whole function, so the directories made on the way get exactly
        // the given modes; the old mask returns on each exit.
        UmaskScope u{0};
        bool propagate = !isempty(p->propagate_dir) && !isempty(p->incoming_dir);
        unsigned long propagation_flag = p->mount_propagation_flag;
        if (propagation_flag == 0)
                propagation_flag = MS_SHARED;

        RootImage ri;
        if (p->root_image)
                if (int r = prepare_root_image(p, &ri); r < 0)
                        return r;

        const char *root = p->root_directory;
        if (!root) {
                (void) mkdirat_label(AT_FDCWD, "/run/vexmora", 0755);
                (void) mkdirat_label(AT_FDCWD, ROOTFS_STAGING, 0555);
                // Errors of the two mkdir calls are ignored, as the directories usually exist. If
                // the path is really missing, mounting on it in mount_root() fails.
                root = ROOTFS_STAGING;
        }

        bool extensions = p->n_extension_images > 0 || !strv_isempty(p->extension_directories);
        OwnedStrv hierarchies;
        if (extensions)
                if (int r = parse_env_extension_hierarchies(hierarchies.put(),
                                                            "VEXMORA_LAYERPACK_AND_ETCPACK_HIERARCHIES");
                    r < 0)
                        return r;

        // The guard comes after the build because the list is set only on success.
        MountList ml{};
        if (int r = namespace_build_mount_list(p, root, hierarchies.get(), &ml); r < 0)
                return r;
        MountListGuard free_list{&ml};

        if (unshare(CLONE_NEWNS) < 0) {
                int e = errno;
                log_debug_errno(e, "Failed to unshare the mount namespace: %m");
                return unshare_errno_is_refusal(e) ? -ENOANO : -e;
        }

        // 0700: a user manager's own processes must be able to enter these.
        if (propagate)
                (void) mkdir_p(p->propagate_dir, 0700);
        if (extensions && p->private_namespace_dir) {
                OwnedStr x{path_join(p->private_namespace_dir, "unit-extensions")};
                if (x)
                        (void) mkdir_p(x.get(), 0700);
        }

        // Propagation changes follow no path component that could be swapped, and need no /proc, which the
        // new root may lack.
        if (int r = mount_verbose_full(LOG_DEBUG, nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr, true); r < 0)
                return log_debug_errno(r, "Failed to remount '/' as SLAVE: %m");

        if (int r = mount_root(p, root, &ri); r < 0)
                return r;

        // Adds missing top-level directories that later mounts need as targets. The host's "/" is
        // left out, and a failure is ignored, as on a read-only image.
        if (p->root_image || p->root_directory)
                (void) base_filesystem_create(root, UID_INVALID, GID_INVALID);

        if (int r = apply_mounts(&ml, root, p, error_path); r < 0)
                return r;

        // A flag of 0 leaves propagation alone here; it is set once, for the whole new tree,
        // further down.
        int r = mount_switch_root_full(root, 0, false);
        if (r == -EINVAL && p->root_directory) {
                // pivot_root() wants a mount point; a root directory that was one before may not be now.
                if (r = mount_verbose_full(LOG_DEBUG, root, root, nullptr, MS_BIND | MS_REC, nullptr, false); r < 0)
                        return r;
                r = mount_switch_root_full(root, 0, false);
        }
        if (r < 0)
                return log_debug_errno(r, "Failed to mount root with MS_MOVE: %m");

        // MS_REC reaches all mounts of the new root. With MS_SHARED they still receive mounts from
        // the host, because they were made slaves above, while their own changes do not travel
        // back.
        if (r = mount_verbose_full(LOG_DEBUG, nullptr, "/", nullptr, propagation_flag | MS_REC, nullptr, true); r < 0)
                return log_debug_errno(r, "Failed to remount '/' with desired mount flags: %m");

        // Must come after the recursive change above, which would otherwise overwrite it. The
        // incoming directory thus only receives mounts, even when the rest of the tree is shared.
        if (propagate)
                if (r = mount_verbose_full(LOG_DEBUG, nullptr, p->incoming_dir, nullptr, MS_SLAVE, nullptr, true);
                    r < 0)
                        return log_debug_errno(r, "Failed to remount %s with MS_SLAVE: %m", p->incoming_dir);
        return 0;
}
