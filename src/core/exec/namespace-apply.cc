// Applying a unit's mount list: symlinks in entry paths followed step by step, one mount per entry by
// its mode, the configured symlinks, then the read-only, noexec and nosuid passes.
#include "namespace-apply.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <utility>

#include "alloc-util.h"
#include "chase.h"
#include "dev-setup.h"
#include "escape.h"
#include "extension-util.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "glyph-util.h"
#include "label-util.h"
#include "log.h"
#include "macro.h"
#include "mkdir.h"
#include "mount-util.h"
#include "mountpoint-util.h"
#include "os-util.h"
#include "owned.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"

#if __has_include(<linux/mount.h>)
#include <linux/mount.h>
#endif

namespace {

// The count is kept in the entry and not in the pass, so it goes on across restarts: 32 links may
// be followed for one entry, and the next one gives -ELOOP. Without a bound, two links that point
// at each other would make the first pass start over forever.
constexpr unsigned kSymlinkMax = 32;

// A node the host lacks is left out of the private /dev, as mount_private_dev() tolerates the
// -ENXIO that stands for it. /dev/ptmx is handled apart from this list because it can be a
// symlink, which has to be recreated and not cloned.
const char *const kDeviceNodes[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty"};

// Entry paths of these modes are chased without a root directory, so an absolute symlink target
// met on the way is taken from the host's "/" and not from below the unit's root tree.
bool mode_is_host_path(MountMode m) {
        return IN_SET(m, MOUNT_PRIVATE_TMPFS, MOUNT_EXTENSION_DIRECTORY, MOUNT_EXTENSION_IMAGE);
}

// These modes end in mount_tmpfs(), which clears the path and puts one fresh file system there.
// Whatever is mounted below afterwards belongs to other entries, so the remount passes change just
// the one mount.
bool mode_is_single_mount(MountMode m) {
        return IN_SET(m, MOUNT_EMPTY_DIR, MOUNT_TMPFS, MOUNT_PRIVATE_TMPFS);
}

// A bind of source onto where; a missing destination becomes an empty inode of the source's kind.
int mount_with_mount_point_creation(const char *source, const char *where, unsigned long flags) {
        // The mount is tried before anything is created, so an existing destination is left as it
        // is and only -ENOENT leads to making an inode and a second try.
        int r = mount_verbose_full(LOG_DEBUG, source, where, nullptr, flags, nullptr, false);
        if (r == -ENOENT) {
                (void) mkdirat_parents_label(AT_FDCWD, where, 0755);
                // -EEXIST is as good as success, since all that matters is that an inode is there
                // to mount on. After another failure r still holds -ENOENT from the first try, and
                // the function returns that.
                if (int q = make_mount_point_inode_from_path(source, where, 0755); q < 0 && q != -EEXIST)
                        log_warning_errno(q, "Failed to create destination mount point node '%s', ignoring: %m", where);
                else
                        r = mount_verbose_full(LOG_DEBUG, source, where, nullptr, flags, nullptr, false);
        }
        if (r < 0)
                return log_error_errno(r, "Failed to mount %s to %s: %m", source, where);
        log_debug("Successfully mounted %s to %s", source, where);
        return 0;
}

// Clears what is mounted at path and below, before something new goes there.
void umount_at_and_below(const char *path) {
        if (int r = umount_recursive_full(path, 0, nullptr); r < 0)
                log_debug_errno(r, "Failed to unmount directories below '%s', ignoring: %m", path);
}

// Hides a path by binding a placeholder inode over it. The placeholder is picked by the file type,
// because the kernel refuses to bind a directory over a file or the reverse. Returns 1 when
// mounted and 0 when the path is missing and the entry allows that. lstat() looks at a link
// itself, so a symlink that is still in place ends in -ELOOP.
int mount_inaccessible(const MountEntry *m) {
        const char *path = mount_entry_path(m);
        (void) umount_recursive_full(path, 0, nullptr);

        struct stat st;
        if (lstat(path, &st) < 0) {
                if (errno == ENOENT && m->ignore)
                        return 0;
                return log_debug_errno(errno, "Failed to lstat() %s to determine what to mount over it: %m", path);
        }

        // The placeholders are looked up below the runtime directory, which for a manager not
        // running as root is the user's own: with UID 1000 this is "/run/user/1000". The longest
        // case, a ten-digit UID, needs 21 bytes with its terminator and fits the buffer.
        char runtime_dir[64] = "/run/";
        if (uid_t u = geteuid(); u != 0)
                snprintf(runtime_dir, sizeof runtime_dir, "/run/user/%u", static_cast<unsigned>(u));
        OwnedStr what;
        if (mode_to_inaccessible_node(runtime_dir, st.st_mode, what.put()) < 0)
                return log_debug_errno(SYNTHETIC_ERRNO(ELOOP),
                                       "File type not supported for inaccessible mounts. Note that symlinks are "
                                       "not allowed.");
        if (int r = mount_verbose_full(LOG_DEBUG, what.get(), path, nullptr, MS_BIND | MS_REC, nullptr, false); r < 0)
                return r;
        return 1;
}

// Changes the mount already present at the entry's path, so it has to run after the bind in
// mount_bind(). The ID mapping is described by a user namespace that is created for this purpose
// alone. Both IDs must be valid, which the caller checks.
int make_idmapped(const MountEntry *m) {
        const char *path = mount_entry_path(m);
        log_debug("Setting an id-mapped mount on %s", path);

        // Writes a map in the kernel's format: ID inside, ID outside, count. For 1000 the result
        // is "65534 1000 1" and "0 0 1", so files stored as 65534 appear as owned by 1000 while
        // root's stay root's. For 0 the second line is left out, as outside ID 0 would then be
        // mapped twice, which the kernel rejects. Returns an allocated string, or null when memory
        // runs out.
        auto map = [](unsigned id) -> char * {
                char *s = nullptr;
                if (asprintf(&s, id == 0 ? "65534 %u 1\n" : "65534 %u 1\n0 0 1\n", id) < 0)
                        return nullptr;
                return s;
        };
        OwnedStr uid_map{map(m->idmap_uid)}, gid_map{map(m->idmap_gid)};
        if (!uid_map || !gid_map)
                return log_oom();

        // The descriptor is needed only until the mapping is set: the mount then holds its own
        // reference to the namespace, so closing it on return does no harm.
        OwnedFd userns{userns_acquire(uid_map.get(), gid_map.get())};
        if (userns.get() < 0)
                return log_error_errno(userns.get(), "Failed to allocate user namespace: %m");

        char *paths[] = {const_cast<char *>(path), nullptr};
        if (int r = remount_idmap_fd(paths, userns.get(), MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
            r < 0)
                return log_error_errno(r, "Failed to create an id-mapped mount: %m");
        log_debug("ID-mapped mount created successfully for %s from %u to %u", path, 65534U,
                  static_cast<unsigned>(m->idmap_uid));
        return 0;
}

// Works in a fixed order: create the source if asked, resolve its symlinks, bind, then map IDs on
// the finished mount. Returns 1 when bound and 0 when the source is missing and the entry may be
// ignored, in which case the destination is not touched.
int mount_bind(MountEntry *m) {
        // This has to come before the symlinks are followed: a source directory that does not
        // exist yet would otherwise give -ENOENT there and the entry would fail or be skipped. The
        // label is the one that belongs to the entry's unprefixed path, not the one for the
        // source's own location.
        if (m->make_source_dir) {
                const char *s = mount_entry_source(m);
                if (int r = mkdir_p_label(s, m->source_dir_mode); r < 0)
                        return log_debug_errno(r, "Failed to create source directory %s: %m", s);
                if (int r = label_fix_full(AT_FDCWD, s, mount_entry_unprefixed_path(m), LabelFixFlags{}); r < 0)
                        return log_error_errno(r, "Failed to set label of the source directory %s: %m", s);
        }

        // No root is passed, so the source is resolved in the host's tree even when the unit has a
        // root directory of its own.
        OwnedStr chased;
        if (int r = chase(mount_entry_source(m), nullptr, CHASE_TRAIL_SLASH, chased.put(), nullptr); r < 0) {
                if (r == -ENOENT && m->ignore) {
                        log_debug("Path %s does not exist, ignoring.", mount_entry_source(m));
                        return 0;
                }
                return log_debug_errno(r, "Failed to follow symlinks on %s: %m", mount_entry_source(m));
        }
        log_debug("Followed source symlinks %s %s %s.", mount_entry_source(m), special_glyph(SPECIAL_GLYPH_ARROW_RIGHT),
                  chased.get());
        // The entry takes over the resolved string and keeps it, so later calls of
        // mount_entry_source() work on the new path. A pointer obtained from that function earlier
        // may refer to the string freed here and must not be used past this point.
        free(m->source_malloc);
        m->source_malloc = chased.release();

        unsigned long flags = m->mode == MOUNT_BIND_RECURSIVE ? MS_BIND | MS_REC : MS_BIND;
        if (int r = mount_with_mount_point_creation(mount_entry_source(m), mount_entry_path(m), flags); r < 0)
                return r;

        // The mapping is skipped without an error unless both IDs are valid. If it fails, the bind
        // stays in place, but the error makes the first pass stop.
        if (m->idmapped && uid_is_valid(m->idmap_uid) && gid_is_valid(m->idmap_gid))
                if (int r = make_idmapped(m); r < 0)
                        return r;
        return 1;
}

// Stacks the existing layers read-only on top of what the path already holds. Returns 1 when
// mounted, and 0 when no layer exists or when the mount reports -ENOENT for an entry that may be
// ignored.
int mount_overlay(const MountEntry *m) {
        const char *path = mount_entry_path(m);
        OwnedStr layers;
        // The list is walked from its end because overlayfs takes the leftmost lower directory as
        // the topmost. With layers /a and /b on /usr, the string grows from "/b" to "/b:/a" and
        // the option becomes "lowerdir=/b:/a:/usr": a file in /b hides the same file in /a, and
        // both hide the one in /usr.
        for (size_t i = strv_length(m->overlay_layers); i > 0; i--) {
                const char *l = m->overlay_layers[i - 1];
                int r = is_dir(l, true);
                if (r < 0 && r != -ENOENT)
                        log_debug_errno(
                                r, "Failed to check whether overlay layer source path '%s' exists, ignoring: %m", l);
                // Zero means the layer is there but is no directory. It is dropped just like a
                // missing layer or one that could not be examined, and the remaining layers are
                // still used.
                if (r <= 0)
                        continue;
                // A colon separates lower directories and a comma separates mount options, so
                // either of them in a layer's name would split the string in the wrong place.
                OwnedStr e{shell_escape(l, ",:")};
                if (!e)
                        return -ENOMEM;
                OwnedStr n{layers ? strjoin(layers.get(), ":", e.get()) : strdup(e.get())};
                if (!n)
                        return -ENOMEM;
                layers = std::move(n);
        }
        if (!layers) {
                log_debug("None of the overlays specified in '%s' exist at the source, skipping.", path);
                return 0;
        }
        // The path is named as the lowest layer of the mount that is about to cover it. That works
        // since the kernel resolves the option before the overlay is attached, so the directory's
        // former content shows through.
        OwnedStr options{strjoin("lowerdir=", layers.get(), ":", path)};
        if (!options)
                return -ENOMEM;
        (void) mkdir_p_label(path, 0755);
        int r = mount_verbose_full(LOG_DEBUG, "overlay", path, "overlay", MS_RDONLY, options.get(), false);
        if (r == -ENOENT && m->ignore)
                return 0;
        return r < 0 ? r : 1;
}

// The ID, VERSION_ID and level keys of the root tree's os-release.
struct HostRelease {
        // A string stays null when there is no value for its key. pair_key() and pair_value() test
        // for that when the values are printed.
        OwnedStr id, version_id, layerpack_level, etcpack_level;
};

// A null or empty root stands for the running system's tree. ID is the one key that must be
// present and not empty, otherwise this is -EINVAL; the other three may be missing without an
// error.
int read_host_release(const char *root, HostRelease *h) {
        const char *tree = isempty(root) ? "/" : root;
        if (int r = parse_os_release(tree, "ID", h->id.put(), "VERSION_ID", h->version_id.put(), "LAYERPACK_LEVEL",
                                     h->layerpack_level.put(), "ETCPACK_LEVEL", h->etcpack_level.put());
            r < 0)
                return log_debug_errno(r, "Failed to acquire 'os-release' data of OS tree '%s': %m", tree);
        if (isempty(h->id.get()))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "'ID' field not found or empty in 'os-release' data of OS tree '%s'.", tree);
        return 0;
}

// Decides whether an extension directory may be bound: 1 for a match, 0 when it has no release
// data and the entry may be ignored, -errno otherwise. The extension's name is the last component
// of the source path, and it goes into both the lookup of the release data and the comparison.
int check_extension_directory(MountEntry *m, const char *root) {
        const char *source = mount_entry_source(m);
        OwnedStr name;
        if (int r = path_extract_filename(source, name.put()); r < 0)
                return log_debug_errno(r, "Failed to extract extension name from %s: %m", source);

        // The layerpack release data is looked for first, and only -ENOENT leads to the etcpack
        // attempt; any other error, such as unreadable data, stands. Afterwards c names the class
        // that was found, which decides what level key of the root's os-release is compared.
        ImageClass c = IMAGE_LAYERPACK;
        OwnedStrv pairs;
        int r = load_extension_release_pairs(source, c, name.get(), false, pairs.put());
        if (r == -ENOENT) {
                c = IMAGE_ETCPACK;
                r = load_extension_release_pairs(source, c, name.get(), false, pairs.put());
        }
        if (r == -ENOENT && m->ignore)
                return 0;
        if (r < 0)
                return log_debug_errno(r, "Failed to acquire 'extension-release' data of extension tree %s: %m",
                                       source);

        HostRelease h;
        if (r = read_host_release(root, &h); r < 0)
                return r;
        const char *level = c == IMAGE_LAYERPACK ? h.layerpack_level.get() : h.etcpack_level.get();
        r = extension_release_validate(name.get(), h.id.get(), h.version_id.get(), level, nullptr, pairs.get(), c);
        if (r < 0)
                return log_debug_errno(r,
                                       "Failed to compare directory %s extension-release metadata with the root's "
                                       "os-release: %m",
                                       name.get());
        // The comparison itself succeeded but found no match. It is turned into an error here,
        // because a plain 0 would make apply_one_mount() skip the extension silently and the unit
        // would start without it.
        if (r == 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EUCLEAN),
                                       "Directory %s extension-release metadata does not match the root's.",
                                       name.get());
        return 1;
}

// Helpers for the mismatch message in mount_image(): a missing value prints neither its key nor
// anything else. With ID "x", VERSION_ID "9" and no levels, the message ends in "ID=x
// VERSION_ID=9".
const char *pair_key(const OwnedStr &v, const char *key) {
        return v ? key : "";
}

const char *pair_value(const OwnedStr &v) {
        return v ? v.get() : "";
}

// Mounts with no options at all when both settings are at their defaults. Otherwise each option
// the kernel is not known to lack is added: with only the pid subset asked for and both options
// accepted, the string is "hidepid=off,subset=pid".
int mount_procfs(const MountEntry *m, const NamespaceParameters *p) {
        OwnedStr opts;
        if (p->protect_proc != PROTECT_PROC_DEFAULT || p->proc_subset != PROC_SUBSET_ALL) {
                const char *hp =
                        p->protect_proc == PROTECT_PROC_DEFAULT ? "off" : protect_proc_to_string(p->protect_proc);
                // An unanswered question is a yes: the mount itself will tell, and is retried bare.
                if (mount_option_supported("proc", "hidepid", hp) != 0) {
                        opts.reset(strjoin("hidepid=", hp));
                        if (!opts)
                                return -ENOMEM;
                }
                // opts may be null here although the outer condition holds, because hidepid= is
                // left out on a kernel that lacks it. That is why the comma is added only when
                // something precedes it.
                if (p->proc_subset == PROC_SUBSET_PID && mount_option_supported("proc", "subset", "pid") != 0) {
                        OwnedStr n{opts ? strjoin(opts.get(), ",subset=pid") : strdup("subset=pid")};
                        if (!n)
                                return -ENOMEM;
                        opts = std::move(n);
                }
        }
        return mount_private_apivfs("proc", mount_entry_path(m), "/proc", opts.get(), p->runtime_scope);
}

// Unlike in mount_procfs(), a failed probe counts as a no, so the option is added only on a
// definite yes. Until then o is borrowed from the entry; afterwards it points into opts, which
// therefore has to live until the mount call.
int mount_private_cgroup2fs(const MountEntry *m, const NamespaceParameters *p) {
        const char *o = mount_entry_options(m);
        OwnedStr opts;
        int r = mount_option_supported("cgroup2", "memory_recursiveprot", nullptr);
        if (r < 0)
                log_debug_errno(r, "Failed to determine whether the 'memory_recursiveprot' mount option is supported, "
                                   "assuming not: %m");
        else if (r == 0)
                log_debug("This kernel version does not support 'memory_recursiveprot', not using mount option.");
        else {
                opts.reset(o ? strjoin(o, ",memory_recursiveprot") : strdup("memory_recursiveprot"));
                if (!opts)
                        return -ENOMEM;
                o = opts.get();
        }
        return mount_private_apivfs("cgroup2", mount_entry_path(m), "/sys/fs/cgroup", o, p->runtime_scope);
}

// Binds host onto the entry's path unless something is mounted there already. A mount that is there
// is kept but still made read-only when the entry asks (ProtectKernelTunables= merged into the API
// file systems' /sys), or it would stay writable.
int mount_bind_api(const MountEntry *m, const char *host, const char *what) {
        const char *path = mount_entry_path(m);
        (void) mkdir_p_label(path, 0755);
        int r = path_is_mount_point(path);
        if (r < 0)
                return log_debug_errno(r, "Unable to determine whether %s is already mounted: %m", what);
        if (r > 0)
                return mount_entry_read_only(m) ? 1 : 0;
        if (r = mount_verbose_full(LOG_DEBUG, host, path, nullptr, MS_BIND | MS_REC, nullptr, false); r < 0)
                return r;
        return 1;
}

// A /run that is already a mount point is kept, and the 0 marks the entry as skipped, so the
// remount passes leave it alone as well. A missing /run is no error, since mount_tmpfs() creates
// the directory.
int mount_run(const MountEntry *m) {
        int r = path_is_mount_point(mount_entry_path(m));
        if (r < 0 && r != -ENOENT)
                return log_debug_errno(r, "Unable to determine whether /run is already mounted: %m");
        if (r > 0)
                return 0;
        return mount_tmpfs(m);
}

// The old mounts are cleared first, so the new queue file system does not end up stacked on them.
// Flags and options are the entry's own.
int mount_mqueuefs(const MountEntry *m) {
        const char *path = mount_entry_path(m);
        (void) mkdir_p_label(path, 0755);
        umount_at_and_below(path);
        if (int r = mount_verbose_full(LOG_DEBUG, "mqueue", path, "mqueue", m->flags, mount_entry_options(m), false);
            r < 0)
                return r;
        return 1;
}

// Read-only and exec restrictions are properties of a mount and not of a directory, so a path that
// is no mount point is bound onto itself to become one. The flags are set later by the remount
// passes, which look only at applied entries; that is why an existing mount point returns 1 too.
// MS_REC keeps submounts visible in the new bind.
int mount_access(const MountEntry *m, const char *root) {
        const char *path = mount_entry_path(m);
        int r = path_is_mount_point_full(path, root, AT_SYMLINK_FOLLOW);
        // A missing path is fine when the entry allows it, and as a skipped entry it is not
        // touched by the remount passes.
        if (r == -ENOENT && m->ignore)
                return 0;
        if (r < 0)
                return log_debug_errno(r, "Failed to determine whether %s is already a mount point: %m", path);
        if (r > 0)
                return 1;
        if (r = mount_verbose_full(LOG_DEBUG, path, path, nullptr, MS_BIND | MS_REC, nullptr, false); r < 0)
                return r;
        return 1;
}

// Every branch follows one convention that first_pass() relies on: positive means a mount is in
// place and the later passes shall treat it, 0 means the entry was skipped, negative is an errno
// that ends the whole run. A new mode has to return its result in the same way.
int apply_one_mount(MountEntry *m, const char *root, const NamespaceParameters *p) {
        log_debug("Applying namespace mount on %s", mount_entry_path(m));

        switch (m->mode) {
        case MOUNT_INACCESSIBLE:
                return mount_inaccessible(m);
        case MOUNT_OVERLAY:
                return mount_overlay(m);
        case MOUNT_IMAGE:
                return mount_image(m, nullptr, p->mount_image_policy);
        case MOUNT_BIND:
        case MOUNT_BIND_RECURSIVE:
                return mount_bind(m);
        case MOUNT_PRIVATE_TMP:
                if (int r = mount_with_mount_point_creation(mount_entry_source(m), mount_entry_path(m),
                                                            MS_BIND | MS_REC);
                    r < 0)
                        return r;
                return 1;
        case MOUNT_PRIVATE_DEV:
                return mount_private_dev(m, p);
        case MOUNT_BIND_DEV:
                return mount_bind_api(m, "/dev", "/dev");
        case MOUNT_EMPTY_DIR:
        case MOUNT_TMPFS:
        case MOUNT_PRIVATE_TMPFS:
                return mount_tmpfs(m);
        case MOUNT_PRIVATE_SYSFS:
                return mount_private_apivfs("sysfs", mount_entry_path(m), "/sys", nullptr, p->runtime_scope);
        case MOUNT_BIND_SYSFS:
                return mount_bind_api(m, "/sys", "/sys");
        case MOUNT_PROCFS:
                return mount_procfs(m, p);
        case MOUNT_PRIVATE_CGROUP2FS:
                return mount_private_cgroup2fs(m, p);
        case MOUNT_RUN:
                return mount_run(m);
        case MOUNT_EXTENSION_DIRECTORY: {
                int r = check_extension_directory(m, p->root_directory);
                // Only a positive answer goes on to the bind. A 0 is passed through, so an
                // extension that is missing but may be ignored becomes a skipped entry.
                if (r <= 0)
                        return r;
                return mount_bind(m);
        }
        case MOUNT_EXTENSION_IMAGE:
                return mount_image(m, root, p->extension_image_policy);
        case MOUNT_MQUEUEFS:
                return mount_mqueuefs(m);
        case MOUNT_READ_ONLY:
        case MOUNT_READ_WRITE:
        case MOUNT_NOEXEC:
        case MOUNT_EXEC:
        case MOUNT_READ_WRITE_IMPLICIT:
                return mount_access(m, root);
        default:
                assert_not_reached();
        }
}

// Chases one symlink step of the entry's path. Returns 1 when it was rewritten, 0 when not, -errno.
int follow_symlink_step(MountEntry *m, const char *root) {
        OwnedStr chased;
        // The chase stops after each link, so the path is rewritten one hop at a time and the
        // entries can be sorted anew in between. Paths that do not exist are accepted, because
        // many mount points are created only when their entry is applied. A positive result means
        // the end was reached with no link left.
        int r = chase(mount_entry_path(m), mode_is_host_path(m->mode) ? nullptr : root, CHASE_STEP | CHASE_NONEXISTENT,
                      chased.put(), nullptr);
        if (r < 0)
                return log_debug_errno(r, "Failed to chase symlinks '%s': %m", mount_entry_path(m));
        if (r > 0)
                return 0;
        if (m->symlinks_followed >= kSymlinkMax)
                return log_debug_errno(SYNTHETIC_ERRNO(ELOOP), "Symlink loop on '%s'.", mount_entry_path(m));
        log_debug("Followed mount entry path symlink %s %s %s.", mount_entry_path(m),
                  special_glyph(SPECIAL_GLYPH_ARROW_RIGHT), chased.get());
        // The entry takes ownership of the chased string, so the log line above has to come first:
        // it prints the old path and still needs the new one.
        mount_entry_consume_prefix(m, chased.release());
        m->symlinks_followed++;
        return 1;
}

// Applies the pending entries in list order and follows symlinks just before each mount, because a
// mount made earlier in the list can change what a later path leads to. On an error the failing
// entry's path goes to error_path, and the mounts made so far stay.
int first_pass(MountList *ml, const char *root, const NamespaceParameters *p, char **error_path) {
        for (size_t i = 0; i < ml->n_mounts;) {
                MountEntry *m = ml->mounts + i;
                if (m->state != MOUNT_PENDING) {
                        i++;
                        continue;
                }
                int r = follow_symlink_step(m, root);
                if (r > 0) {
                        // A rewritten path may belong at another place in the order or may collide
                        // with another entry. If /var/run links to /run, then /var/run/x becomes
                        // /run/x and has to be applied after /run. Sorting can move entries, so m
                        // is no longer valid and the walk starts over; entries already handled are
                        // not pending any more and are passed over.
                        sort_and_drop_unused_mounts(ml, root);
                        i = 0;
                        continue;
                }
                if (r == 0)
                        r = apply_one_mount(m, root, p);
                if (r < 0) {
                        mount_entry_path_debug_string(root, m, error_path);
                        return r;
                }
                // This mark does two jobs: it keeps a restarted walk from mounting the entry a
                // second time, and it tells the remount passes which paths they may touch.
                m->state = r > 0 ? MOUNT_APPLIED : MOUNT_SKIPPED;
                i++;
        }
        return 0;
}

// The list holds pairs of target and link, both put below root: the pair "/a", "/b" with root "/r"
// makes /r/b point to /r/a. A null list means nothing to do, and a last element without a partner
// is ignored.
int make_symlinks(const char *root, char **symlinks) {
        for (char **s = symlinks; s && s[0] && s[1]; s += 2) {
                OwnedStr target{path_join(root, s[0])}, link{path_join(root, s[1])};
                if (!target || !link)
                        return -ENOMEM;
                if (int r = mkdirat_parents_label(AT_FDCWD, link.get(), 0755); r < 0)
                        return log_debug_errno(r, "Failed to create parent directory for symlink '%s': %m", link.get());
                if (int r = symlinkat_idempotent(target.get(), AT_FDCWD, link.get(), true); r < 0)
                        return log_debug_errno(r, "Failed to create symlink from '%s' to '%s': %m", target.get(),
                                               link.get());
        }
        return 0;
}

// One remount pass step for an entry: new bits under mask, alone or with the submounts but those of
// the deny list.
int remount_entry(MountEntry *m, const char *root, unsigned long new_flags, unsigned long mask, bool submounts,
                  char **deny_list, FILE *mountinfo, char **error_path) {
        const char *path = mount_entry_path(m);
        // Only bits inside mask change, and they take their value from new_flags; the mount's
        // other flags stay. The deny list matters only for the recursive form, since the single
        // form does not go below path.
        int r = submounts ? bind_remount_recursive_with_mountinfo(path, new_flags, mask, deny_list, mountinfo)
                          : bind_remount_one_with_mountinfo(path, new_flags, mask, mountinfo);
        if (r == -ENOENT && m->ignore)
                return 0;
        if (r < 0) {
                log_debug_errno(r, "Failed to re-mount '%s'%s: %m", path, submounts ? " and its submounts" : "");
                mount_entry_path_debug_string(root, m, error_path);
                return r;
        }
        return 0;
}

// Flags and mask are the same value here, so this pass can only add restrictions. A writable bind
// with nodev yields just MS_NODEV, and whether it is writable is not touched.
int read_only_pass(MountList *ml, const char *root, char **deny_list, FILE *mountinfo, char **error_path) {
        for (size_t i = 0; i < ml->n_mounts; i++) {
                MountEntry *m = ml->mounts + i;
                if (m->state != MOUNT_APPLIED)
                        continue;
                unsigned long bits = 0;
                // A private /dev becomes read-only only now, since mount_private_dev() had to
                // create nodes and links in it first.
                if (mount_entry_read_only(m) || m->mode == MOUNT_PRIVATE_DEV)
                        bits |= MS_RDONLY;
                if (m->nosuid)
                        bits |= MS_NOSUID;
                // BindPaths= with nodev: the bind itself carries no flags, so the bit is set here.
                if (IN_SET(m->mode, MOUNT_BIND, MOUNT_BIND_RECURSIVE))
                        bits |= m->flags & MS_NODEV;
                if (bits == 0)
                        continue;
                // Submounts are included only when read-only is what the entry asks for and the
                // mode can bring submounts. A read-only bind is remounted with everything below
                // it, a read-only tmpfs alone. A private /dev without read_only is also done
                // alone, so /dev/shm and /dev/pts below it stay writable.
                bool alone = (m->read_only && mode_is_single_mount(m->mode)) ||
                             (!m->read_only && !IN_SET(m->mode, MOUNT_INACCESSIBLE, MOUNT_READ_ONLY));
                if (int r = remount_entry(m, root, bits, bits, !alone, deny_list, mountinfo, error_path); r < 0)
                        return r;
        }
        return 0;
}

// An entry can ask for noexec, for exec, or for neither, and the last kind is passed over. Exec
// entries get a value of 0 under the MS_NOEXEC mask, which clears the bit. A tree can thus be
// noexec as a whole while an exec entry inside it allows programs again.
int noexec_pass(MountList *ml, const char *root, char **deny_list, FILE *mountinfo, char **error_path) {
        for (size_t i = 0; i < ml->n_mounts; i++) {
                MountEntry *m = ml->mounts + i;
                if (m->state != MOUNT_APPLIED)
                        continue;
                unsigned long bits;
                if (mount_entry_noexec(m))
                        bits = MS_NOEXEC;
                else if (mount_entry_exec(m))
                        bits = 0;
                else
                        continue;
                if (int r = remount_entry(m, root, bits, MS_NOEXEC, !mode_is_single_mount(m->mode), deny_list,
                                          mountinfo, error_path);
                    r < 0)
                        return r;
        }
        return 0;
}

// No deny list is passed, unlike in the other two passes: no entry can ask to be exempt from
// nosuid, so submounts that belong to other entries get the bit as well.
int nosuid_pass(MountList *ml, const char *root, FILE *mountinfo, char **error_path) {
        for (size_t i = 0; i < ml->n_mounts; i++) {
                MountEntry *m = ml->mounts + i;
                if (m->state != MOUNT_APPLIED)
                        continue;
                if (int r = remount_entry(m, root, MS_NOSUID, MS_NOSUID, !mode_is_single_mount(m->mode), nullptr,
                                          mountinfo, error_path);
                    r < 0)
                        return r;
        }
        return 0;
}

} // namespace

// Creates an empty directory in which a file system can be prepared before it is moved to its
// final place. The caller owns the returned string and also has to remove the directory. On
// failure ret is not written.
int create_temporary_mount_point(RuntimeScope scope, char **ret) {
        assert(ret);
        char base[64] = "/run/";
        if (scope == RUNTIME_SCOPE_USER)
                snprintf(base, sizeof base, "/run/user/%u", static_cast<unsigned>(geteuid()));
        OwnedStr t{path_join(base, "vexmora/namespace-XXXXXX")};
        if (!t)
                return log_oom_debug();
        (void) mkdirat_parents(AT_FDCWD, t.get(), 0755);
        // mkdtemp() fills in the name in place and creates the directory with mode 0700, so other
        // users cannot reach the half-built tree by this path.
        if (!mkdtemp(t.get()))
                return log_debug_errno(errno, "Failed to create temporary directory '%s': %m", t.get());
        *ret = t.release();
        return 0;
}

// Makes a host directory appear at the same path below the temporary mount: /dev/pts goes to
// dev/pts inside it. The bind is not recursive, so mounts below dir on the host are not carried
// over.
int bind_mount_device_dir(const char *temporary_mount, const char *dir) {
        assert(temporary_mount);
        assert(dir);
        OwnedStr where{path_join(temporary_mount, dir)};
        if (!where)
                return log_oom_debug();
        (void) mkdir_p_label(where.get(), 0755);
        return mount_verbose_full(LOG_DEBUG, dir, where.get(), nullptr, MS_BIND, nullptr, false);
}

// Recreates a host device node below the temporary mount, by mknod where allowed and by a bind
// otherwise. A node missing on the host gives -ENXIO, which lets callers tell it from real
// failures. make_devnode is read and written: callers pass the same variable for a series of
// nodes, so a refused mknod is tried only once.
int clone_device_node(const char *node, const char *temporary_mount, bool *make_devnode) {
        assert(node);
        assert(temporary_mount);
        assert(make_devnode);

        struct stat st;
        // stat() follows symlinks, so type and device number are those of the device a link leads
        // to.
        if (stat(node, &st) < 0) {
                if (errno == ENOENT) {
                        log_debug_errno(errno, "Device node '%s' to clone does not exist.", node);
                        return -ENXIO;
                }
                return log_debug_errno(errno, "Failed to stat() device node '%s' to clone: %m", node);
        }
        if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Cannot clone device node '%s': %m", node);

        OwnedStr dn{path_join(temporary_mount, node)};
        if (!dn)
                return log_oom_debug();

        bool made = false;
        if (*make_devnode) {
                int r = mknodat_label(AT_FDCWD, dn.get(), st.st_mode, st.st_rdev);
                if (r >= 0)
                        made = true;
                else if (r == -EPERM)
                        // No mknod here (a user namespace, a container): the rest go straight to binds.
                        *make_devnode = false;
                else
                        return log_debug_errno(r, "Failed to mknod '%s': %m", node);
        }
        if (!made) {
                // A bind needs an inode to sit on, so an empty file is created as its target. An
                // existing one serves as well, hence the tolerated EEXIST.
                OwnedFd f{open(dn.get(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0444)};
                if (f.get() < 0 && errno != EEXIST)
                        return log_debug_errno(errno, "Failed to mknod dummy device node for '%s': %m", node);
                if (int r = mount_verbose_full(LOG_DEBUG, node, dn.get(), nullptr, MS_BIND, nullptr, false); r < 0)
                        return r;
        }

        // Adds the lookup link by device number. For /dev/null, character device 1:3, this is
        // dev/char/1:3 pointing to "../null"; being relative, it stays right after the tree has
        // been moved to its final path. The link is a convenience, and failing to create it does
        // not fail the clone.
        if (const char *t = path_startswith(node, "/dev/")) {
                char *link = nullptr;
                if (asprintf(&link, "%s/dev/%s/%u:%u", temporary_mount, S_ISCHR(st.st_mode) ? "char" : "block",
                             major(st.st_rdev), minor(st.st_rdev)) < 0)
                        return log_oom_debug();
                OwnedStr l{link}, target{strjoin("../", t)};
                if (!target)
                        return log_oom_debug();
                (void) mkdirat_parents_label(AT_FDCWD, l.get(), 0755);
                if (symlink(target.get(), l.get()) < 0)
                        log_debug_errno(errno, "Failed to symlink '%s' to '%s', ignoring: %m", target.get(), l.get());
        }
        return 0;
}

// Builds a complete /dev in a temporary place and only then moves it over the entry's path. All
// binds and clones therefore still read the host's /dev, even where the entry's path is /dev
// itself. Errors before the old mounts are cleared leave that path's mounts unchanged.
int mount_private_dev(MountEntry *m, const NamespaceParameters *p) {
        assert(m);
        assert(p);

        OwnedStr temporary_mount;
        if (int r = create_temporary_mount_point(p->runtime_scope, temporary_mount.put()); r < 0)
                return r;
        // Guards run in reverse order of declaration, so drop_dev below first unmounts and removes
        // the inner directory and this one then finds the outer directory empty. Swapping the two
        // would leave the temporary directory behind, as rmdir() fails on a directory that is not
        // empty.
        ScopeGuard remove_temporary{[&] { (void) rmdir(temporary_mount.get()); }};

        OwnedStr dev{path_join(temporary_mount.get(), "dev")};
        if (!dev)
                return log_oom_debug();
        (void) mkdir(dev.get(), 0755);
        // MS_NODEV is left out on purpose of function: with it, the nodes created in this tmpfs
        // could not be opened as devices. On failure the directory is removed by hand, since
        // drop_dev does not exist yet at this point.
        if (int r = mount_verbose_full(LOG_DEBUG, "tmpfs", dev.get(), "tmpfs", MS_NOSUID | MS_NOEXEC | MS_STRICTATIME,
                                       "mode=0755,size=4m,nr_inodes=64k", false);
            r < 0) {
                (void) rmdir(dev.get());
                return r;
        }
        ScopeGuard drop_dev{[&] {
                (void) umount_recursive_full(dev.get(), 0, nullptr);
                (void) rmdir(dev.get());
        }};
        // The directory is labelled as /dev and not by its temporary path, because it keeps its
        // inode, and so its label, when it is moved.
        if (int r = label_fix_full(AT_FDCWD, dev.get(), "/dev", LabelFixFlags{}); r < 0)
                return log_debug_errno(r, "Failed to fix label of '%s' as /dev/: %m", dev.get());

        if (int r = bind_mount_device_dir(temporary_mount.get(), "/dev/pts"); r < 0)
                return r;

        // Shared by the clone of /dev/ptmx and the loop over the fixed nodes, so one refusal of
        // mknod switches all later clones to bind mounts.
        bool make_devnode = true;
        struct stat st;
        if (lstat("/dev/ptmx", &st) < 0)
                return log_debug_errno(errno, "Failed to detect whether /dev/ptmx is a symlink or not: %m");
        OwnedStr ptmx{path_join(dev.get(), "ptmx")};
        if (!ptmx)
                return log_oom_debug();
        // Where the host has a link, the private /dev gets one too, with a relative target that
        // leads into the /dev/pts bound above. Otherwise ptmx is a real device, and failing to
        // clone it, even because it is missing, ends the setup.
        if (S_ISLNK(st.st_mode)) {
                if (symlink("pts/ptmx", ptmx.get()) < 0)
                        return log_debug_errno(errno, "Failed to create symlink '%s' to pts/ptmx: %m", ptmx.get());
        } else if (int r = clone_device_node("/dev/ptmx", temporary_mount.get(), &make_devnode); r < 0)
                return r;

        // /dev/shm is required, while the two binds after it may fail, for instance because the
        // host has no such directory.
        if (int r = bind_mount_device_dir(temporary_mount.get(), "/dev/shm"); r < 0)
                return r;
        (void) bind_mount_device_dir(temporary_mount.get(), "/dev/mqueue");
        (void) bind_mount_device_dir(temporary_mount.get(), "/dev/hugepages");

        // A unit with its own root directory or image gets the log link only when the log sockets
        // are bound for it, as the link would otherwise usually lead nowhere inside that root.
        if ((!p->root_directory && !p->root_image) || p->bind_log_sockets) {
                OwnedStr log{path_join(dev.get(), "log")};
                if (!log)
                        return log_oom_debug();
                if (symlink("/run/vexmora/journal/dev-log", log.get()) < 0)
                        log_debug_errno(errno,
                                        "Failed to create symlink '%s' to /run/vexmora/journal/dev-log, ignoring: %m",
                                        log.get());
        }

        for (const char *node : kDeviceNodes)
                if (int r = clone_device_node(node, temporary_mount.get(), &make_devnode); r < 0 && r != -ENXIO)
                        return r;

        if (int r = dev_setup(temporary_mount.get(), UID_INVALID, GID_INVALID); r < 0)
                log_debug_errno(r, "Failed to set up basic device tree at '%s', ignoring: %m", temporary_mount.get());

        const char *path = mount_entry_path(m);
        (void) mkdir_p_label(path, 0755);
        umount_at_and_below(path);
        // MS_MOVE takes the binds inside along, so /dev/pts, /dev/shm and any bound nodes arrive
        // together with the tmpfs.
        if (int r = mount_verbose_full(LOG_DEBUG, dev.get(), path, nullptr, MS_MOVE, nullptr, false); r < 0)
                return r;
        // After the move nothing is mounted at the temporary place any more, so the guard's
        // unmount must not run. The empty directory is removed here instead, and remove_temporary
        // then takes the outer one.
        drop_dev.disarm();
        (void) rmdir(dev.get());
        return 1;
}

// Mounts a new instance of a kernel file system in a temporary place first, which shows whether
// the kernel permits it before the existing mount is given up. Where it does not, the host's tree
// bind_source is used instead. After a successful move, the host's submounts are bound into the
// new instance on a best-effort basis. Returns 1 or -errno, never 0.
int mount_private_apivfs(const char *fstype, const char *entry_path, const char *bind_source, const char *opts,
                         RuntimeScope scope) {
        assert(fstype);
        assert(entry_path);
        assert(bind_source);

        (void) mkdir_p_label(entry_path, 0755);
        OwnedStr temporary;
        if (int r = create_temporary_mount_point(scope, temporary.put()); r < 0)
                return r;
        ScopeGuard remove_temporary{[&] { (void) rmdir(temporary.get()); }};

        unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
        int r = mount_verbose_full(LOG_DEBUG, fstype, temporary.get(), fstype, flags, opts, false);
        if (r == -EINVAL && opts) {
                // Older kernels know neither hidepid= names nor subset=: a plain instance beats none, but
                // the unit then sees more of /proc than it asked for.
                if (streq(fstype, "proc"))
                        log_warning("Kernel refused proc options '%s', mounting without them: ProtectProc= and "
                                    "ProcSubset= are not in force.",
                                    opts);
                else
                        log_debug("Kernel refused %s options '%s', mounting without them.", fstype, opts);
                r = mount_verbose_full(LOG_DEBUG, fstype, temporary.get(), fstype, flags, nullptr, false);
        }
        // This check comes after the retry, so a refusal of either attempt ends up here.
        // Containers and user namespaces are the usual case: a new instance is forbidden there,
        // while a bind of the existing tree is often still possible.
        if (IN_SET(r, -EPERM, -EACCES)) {
                int q = path_is_mount_point(entry_path);
                if (q < 0)
                        return log_debug_errno(q, "Unable to determine whether '%s' is already mounted: %m",
                                               entry_path);
                // The existing mount is used, and counted as applied so that the remount passes still
                // make it read-only where asked.
                if (q > 0)
                        return 1;
                if (q = mount_verbose_full(LOG_DEBUG, bind_source, entry_path, nullptr, MS_BIND | MS_REC, nullptr,
                                           false);
                    q < 0)
                        return q;
                return 1;
        }
        if (r < 0)
                return r;

        // The old mounts go only now that the new instance exists, so a refused or failed mount
        // above has not yet cost the unit the file system it had.
        umount_at_and_below(entry_path);
        // On failure the instance is detached from the temporary directory, or the rmdir() of the
        // guard would fail on a busy mount point.
        if (r = mount_verbose_full(LOG_DEBUG, temporary.get(), entry_path, nullptr, MS_MOVE, nullptr, false); r < 0) {
                (void) umount_verbose(LOG_DEBUG, temporary.get(), MNT_DETACH);
                return r;
        }
        (void) bind_mount_submounts(bind_source, entry_path);
        return 1;
}

// Serves several modes as well as mount_run(). Old mounts at the path are cleared first, and the
// label is set after mounting, because the root of the new tmpfs is a new inode that does not take
// over the label of the directory it covers.
int mount_tmpfs(const MountEntry *m) {
        assert(m);
        const char *path = mount_entry_path(m);
        (void) mkdir_p_label(path, 0755);
        umount_at_and_below(path);
        if (int r = mount_verbose_full(LOG_DEBUG, "tmpfs", path, "tmpfs", m->flags, mount_entry_options(m), false);
            r < 0)
                return r;
        if (int r = label_fix_full(AT_FDCWD, path, mount_entry_unprefixed_path(m), LabelFixFlags{}); r < 0)
                return log_debug_errno(r, "Failed to fix label of '%s' as '%s': %m", path,
                                       mount_entry_unprefixed_path(m));
        return 1;
}

// Handles plain images and extension images alike; the mode decides whether the image has to match
// the root's release data. Returns 1 when mounted and 0 when the image is missing and may be
// ignored.
int mount_image(MountEntry *m, const char *root_directory, const ImagePolicy *image_policy) {
        assert(m);
        const char *source = mount_entry_source(m);
        OwnedStr name;
        if (int r = path_extract_filename(source, name.put()); r < 0)
                return log_debug_errno(r, "Failed to extract extension name from %s: %m", source);

        // For a plain image these strings all stay null, so nothing is there to compare with. The
        // id also serves below as the sign that a comparison was asked for.
        HostRelease h;
        if (m->mode == MOUNT_EXTENSION_IMAGE)
                if (int r = read_host_release(root_directory, &h); r < 0)
                        return r;

        int r = verity_dissect_and_mount(-EBADF, source, mount_entry_path(m), m->image_options, image_policy,
                                         h.id.get(), h.version_id.get(), h.layerpack_level.get(), h.etcpack_level.get(),
                                         nullptr, &m->verity, nullptr);
        if (r == -ENOENT && m->ignore)
                return 0;
        // Only with release data at hand can -EUCLEAN be reported as a mismatch, and the values
        // are printed so that they can be compared with the image's own. Without them it falls
        // through to the general message.
        if (r == -EUCLEAN && h.id)
                return log_error_errno(r,
                                       "Failed to mount image %s, extension-release metadata does not match the "
                                       "lower layer's: ID=%s%s%s%s%s%s%s",
                                       source, h.id.get(), pair_key(h.version_id, " VERSION_ID="),
                                       pair_value(h.version_id), pair_key(h.layerpack_level, " LAYERPACK_LEVEL="),
                                       pair_value(h.layerpack_level), pair_key(h.etcpack_level, " ETCPACK_LEVEL="),
                                       pair_value(h.etcpack_level));
        if (r < 0)
                return log_debug_errno(r, "Failed to mount image %s on %s: %m", source, mount_entry_path(m));
        return 1;
}

// Runs the whole list in stages: mounts, symlinks, then the flags. The flags come last because
// mount points and links still have to be created inside trees that end up read-only. Returns 0
// for an empty list, 1 when everything was applied, or -errno; mounts made before an error are not
// undone here.
int apply_mounts(MountList *ml, const char *root, const NamespaceParameters *p, char **error_path) {
        assert(ml);
        assert(p);

        if (ml->n_mounts == 0)
                return 0;

        // Opened before the first mount, because an entry may cover or replace /proc and the path
        // might then no longer lead to this file. The open handle stays usable and is shared by
        // all remount passes.
        OwnedFile mountinfo{fopen("/proc/self/mountinfo", "re")};
        if (!mountinfo) {
                // errno is saved at once, since strdup() may change it before it is reported.
                int e = errno;
                if (error_path)
                        *error_path = strdup("/proc/self/mountinfo");
                return log_debug_errno(e, "Failed to open /proc/self/mountinfo: %m");
        }

        if (int r = first_pass(ml, root, p, error_path); r < 0)
                return r;

        // The links need the mounts of the first pass, so that they land inside the mounted trees
        // and not beneath them, and they must exist before the next pass makes such trees
        // read-only.
        if (int r = make_symlinks(root, p->symlinks); r < 0)
                return log_debug_errno(r, "Failed to set up symlinks inside mount namespace: %m");

        // The other entries' mounts below an entry keep their own flags.
        Owned<char *, free> deny_list{malloc_array<char *>(ml->n_mounts + 1)};
        if (!deny_list)
                return -ENOMEM;
        // The array borrows the entries' path strings and owns only itself. It can be filled only
        // after the first pass, which rewrites paths and reorders or drops entries; the passes
        // that follow leave the list as it is.
        for (size_t i = 0; i < ml->n_mounts; i++)
                deny_list.get()[i] = const_cast<char *>(mount_entry_path(ml->mounts + i));
        deny_list.get()[ml->n_mounts] = nullptr;

        if (int r = read_only_pass(ml, root, deny_list.get(), mountinfo.get(), error_path); r < 0)
                return r;
        if (int r = noexec_pass(ml, root, deny_list.get(), mountinfo.get(), error_path); r < 0)
                return r;
        if (p->mount_nosuid)
                if (int r = nosuid_pass(ml, root, mountinfo.get(), error_path); r < 0)
                        return r;
        return 1;
}
