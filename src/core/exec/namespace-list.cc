// The mount list of a unit's namespace: its entries, the tables of the protection settings, the
// assembly from the parameters and the sorting and cleaning that precede applying it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>

#include <algorithm>

#include "alloc-util.h"
#include "log.h"
#include "mount-util.h"
#include "namespace.h"
#include "path-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "vpick.h"

namespace {

// Builds the ordered list of mounts that a unit's namespace needs; nothing is mounted here.
// namespace_build_mount_list walks the parameters and lets the append helpers add entries, some
// from the parameters and some from the constant tables below. It then puts the root in front of
// paths that are not yet prefixed, sorts the entries and runs four passes that merge or drop them.
// An entry owns its *_malloc strings, layers and verity data but borrows its *_const strings, so
// the parameters must outlive the list. The sort must come before the passes, because they rely on
// equal paths being neighbours and parents preceding children.
constexpr const char *mount_mode_table[] = {
        "inaccessible",
        "overlay",
        "image",
        "bind",
        "bind-recursive",
        "private-tmp",
        "private-dev",
        "bind-dev",
        "empty-dir",
        "private-sysfs",
        "bind-sysfs",
        "procfs",
        "private-cgroup2fs",
        "read-only",
        "read-write",
        "noexec",
        "exec",
        "tmpfs",
        "run",
        "private-tmpfs",
        "extension-directory",
        "extension-image",
        "mqueuefs",
        "read-write-implicit",
};
// Names are found by position, so the rows must follow the enum's order. This check notices a
// missing or surplus row but not two swapped ones. The order matters beyond logging, since the
// numerically smaller mode wins when two entries share a path.
static_assert(ELEMENTSOF(mount_mode_table) == _MOUNT_MODE_MAX);

// Which of these files exist depends on the kernel's configuration, hence ignore on each row.
// kallsyms and kcore are hidden outright because reading them already discloses kernel addresses
// or memory; for the others it is enough to stop writes.
constexpr MountEntry protect_kernel_tunables_proc_table[] = {
        {.path_const = "/proc/acpi", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/proc/apm", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/proc/asound", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/proc/bus", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/proc/fs", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/proc/irq", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/proc/kallsyms", .mode = MOUNT_INACCESSIBLE, .ignore = true},
        {.path_const = "/proc/kcore", .mode = MOUNT_INACCESSIBLE, .ignore = true},
        {.path_const = "/proc/latency_stats", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/proc/mtrr", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/proc/scsi", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/proc/sys", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/proc/sysrq-trigger", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/proc/timer_stats", .mode = MOUNT_READ_ONLY, .ignore = true},
};

// /sys turns read-only as a whole, and the implicit read-write rows reopen the cgroup and SELinux
// trees inside it. Being the last mode, read-write-implicit gives way to any other mode on the
// same path: with ProtectControlGroups= on, the read-only or private cgroup row at /sys/fs/cgroup
// survives and this one is merged away.
constexpr MountEntry protect_kernel_tunables_sys_table[] = {
        {.path_const = "/sys", .mode = MOUNT_READ_ONLY},
        {.path_const = "/sys/fs/bpf", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/sys/fs/cgroup", .mode = MOUNT_READ_WRITE_IMPLICIT},
        {.path_const = "/sys/fs/selinux", .mode = MOUNT_READ_WRITE_IMPLICIT, .ignore = true},
        {.path_const = "/sys/kernel/debug", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/sys/kernel/tracing", .mode = MOUNT_READ_ONLY, .ignore = true},
};

constexpr MountEntry protect_kernel_modules_table[] = {
        {.path_const = "/usr/lib/modules", .mode = MOUNT_INACCESSIBLE, .ignore = true},
};

// Kept apart from the /dev row because the builder passes a separate ignore flag for tables below
// /proc.
constexpr MountEntry protect_kernel_logs_proc_table[] = {
        {.path_const = "/proc/kmsg", .mode = MOUNT_INACCESSIBLE, .ignore = true},
};

constexpr MountEntry protect_kernel_logs_dev_table[] = {
        {.path_const = "/dev/kmsg", .mode = MOUNT_INACCESSIBLE, .ignore = true},
};

constexpr MountEntry protect_control_groups_yes_table[] = {
        {.path_const = "/sys/fs/cgroup", .mode = MOUNT_READ_ONLY},
};

// Mounts a new cgroup2 instance instead of restricting the existing one. Its mode sorts before
// read-only and read-write-implicit, so it also wins over the rows other settings add for
// /sys/fs/cgroup.
constexpr MountEntry protect_control_groups_private_table[] = {
        {.path_const = "/sys/fs/cgroup",
         .mode = MOUNT_PRIVATE_CGROUP2FS,
         .nosuid = true,
         .noexec = true,
         .options_const = "nsdelegate"},
};

// Same mount as the private variant, with read_only added so that the unit cannot change its own
// cgroup tree either.
constexpr MountEntry protect_control_groups_strict_table[] = {
        {.path_const = "/sys/fs/cgroup",
         .mode = MOUNT_PRIVATE_CGROUP2FS,
         .read_only = true,
         .nosuid = true,
         .noexec = true,
         .options_const = "nsdelegate"},
};

constexpr MountEntry protect_home_yes_table[] = {
        {.path_const = "/home", .mode = MOUNT_INACCESSIBLE, .ignore = true},
        {.path_const = "/run/user", .mode = MOUNT_INACCESSIBLE, .ignore = true},
        {.path_const = "/root", .mode = MOUNT_INACCESSIBLE, .ignore = true},
};

constexpr MountEntry protect_home_read_only_table[] = {
        {.path_const = "/home", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/run/user", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/root", .mode = MOUNT_READ_ONLY, .ignore = true},
};

// An empty read-only tmpfs over a home directory.
constexpr MountEntry home_tmpfs(const char *path, const char *options) {
        // read_only is set on the entry while MS_RDONLY stays out of the flags, so the tmpfs is
        // closed by the later read-only pass and not at the moment it is mounted.
        return MountEntry{.path_const = path,
                          .mode = MOUNT_TMPFS,
                          .ignore = true,
                          .read_only = true,
                          .options_const = options,
                          .flags = MS_NODEV | MS_STRICTATIME};
}

// The modes follow the usual ones of the directories replaced: /home and /run/user can be listed
// by anyone, /root by its owner only.
constexpr MountEntry protect_home_tmpfs_table[] = {
        home_tmpfs("/home", "mode=0755,size=4m,nr_inodes=1k"),
        home_tmpfs("/run/user", "mode=0755,size=4m,nr_inodes=1k"),
        home_tmpfs("/root", "mode=0700,size=4m,nr_inodes=1k"),
};

// /usr has to exist, so a missing one is an error; /boot and /efi are absent on many systems and
// may be skipped.
constexpr MountEntry protect_system_yes_table[] = {
        {.path_const = "/usr", .mode = MOUNT_READ_ONLY},
        {.path_const = "/boot", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/efi", .mode = MOUNT_READ_ONLY, .ignore = true},
};

constexpr MountEntry protect_system_full_table[] = {
        {.path_const = "/usr", .mode = MOUNT_READ_ONLY},
        {.path_const = "/boot", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/efi", .mode = MOUNT_READ_ONLY, .ignore = true},
        {.path_const = "/etc", .mode = MOUNT_READ_ONLY},
};

// Everything read-only but the API file systems and the homes, which ProtectHome= governs.
constexpr MountEntry protect_system_strict_table[] = {
        {.path_const = "/", .mode = MOUNT_READ_ONLY},
        {.path_const = "/proc", .mode = MOUNT_READ_WRITE_IMPLICIT},
        {.path_const = "/sys", .mode = MOUNT_READ_WRITE_IMPLICIT},
        {.path_const = "/dev", .mode = MOUNT_READ_WRITE_IMPLICIT},
        {.path_const = "/home", .mode = MOUNT_READ_WRITE_IMPLICIT, .ignore = true},
        {.path_const = "/run/user", .mode = MOUNT_READ_WRITE_IMPLICIT, .ignore = true},
        {.path_const = "/root", .mode = MOUNT_READ_WRITE_IMPLICIT, .ignore = true},
};

// These rows are the fallback for their paths. When private /dev or a private network is also
// requested, /dev and /sys each get a second entry whose mode sorts earlier (private-dev before
// bind-dev, private-sysfs before bind-sysfs), and drop_duplicates keeps that one.
constexpr MountEntry apivfs_table[] = {
        {.path_const = "/proc", .mode = MOUNT_PROCFS},
        {.path_const = "/dev", .mode = MOUNT_BIND_DEV},
        {.path_const = "/sys", .mode = MOUNT_BIND_SYSFS},
        {.path_const = "/run",
         .mode = MOUNT_RUN,
         .options_const = "mode=0755,size=20%,nr_inodes=800k",
         .flags = MS_NOSUID | MS_NODEV | MS_STRICTATIME},
};

// With ProtectKernelTunables= as well, /proc/sys is already read-only, and drop_nop removes both
// rows as redundant.
constexpr MountEntry protect_hostname_table[] = {
        {.path_const = "/proc/sys/kernel/hostname", .mode = MOUNT_READ_ONLY},
        {.path_const = "/proc/sys/kernel/domainname", .mode = MOUNT_READ_ONLY},
};

// The log daemon's sockets, reachable read-only at their own places.
constexpr BindMount log_socket_bind(const char *path) {
        // BindMount has non-const string fields, hence the casts. append_bind_mounts only borrows
        // the two pointers as source_const and path_const, so a string literal passed here is
        // neither written nor freed.
        return BindMount{.source = const_cast<char *>(path),
                         .destination = const_cast<char *>(path),
                         .read_only = true,
                         .nodev = true,
                         .nosuid = true,
                         .noexec = true,
                         .recursive = false,
                         .ignore_enoent = true};
}

constexpr BindMount bind_log_sockets_table[] = {
        log_socket_bind("/run/vexmora/journal/socket"),
        log_socket_bind("/run/vexmora/journal/stdout"),
        log_socket_bind("/run/vexmora/journal/dev-log"),
};

// The path of an entry the list has not seen yet may be NULL; the name for the log, or "n/a".
const char *mode_name(MountMode m) {
        const char *s = mount_mode_to_string(m);
        return s ? s : "n/a";
}

// Appends one entry; NULL without memory. The list's other entries may move.
MountEntry *append_entry(MountList *ml, const MountEntry &e) {
        // The copy is shallow: pointers in e now belong to the list as well. A caller that passes
        // an owned string must therefore let go of it after success and keep it after failure, as
        // the log namespace code in namespace_build_mount_list does.
        MountEntry *me = mount_list_extend(ml);
        if (!me)
                return nullptr;
        *me = e;
        // The pointer holds only until the next append, which may reallocate the array.
        return me;
}

// The paths are borrowed from strv. prefixed stays false, so the builder puts the root in front of
// them later.
int append_empty_dir_mounts(MountList *ml, char **strv) {
        for (char *path : strv_range(strv))
                if (!append_entry(ml, MountEntry{.path_const = path,
                                                 .mode = MOUNT_EMPTY_DIR,
                                                 .read_only = true,
                                                 .options_const = "mode=0755,size=4m,nr_inodes=1k",
                                                 .flags = MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_STRICTATIME}))
                        return log_oom_debug();
        return 0;
}

// Turns each TemporaryFileSystem into a tmpfs entry by splitting its option string into mount
// flags and file system data. The first relative path or bad option ends the call with an error,
// and the entries added until then stay in the list for the caller to release.
int append_tmpfs_mounts(MountList *ml, const TemporaryFileSystem *tmpfs, size_t n) {
        assert(tmpfs || n == 0);
        for (size_t i = 0; i < n; i++) {
                const TemporaryFileSystem *t = tmpfs + i;
                if (!path_is_absolute(t->path))
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Path is not absolute: %s", t->path);

                // The unit's own options follow the defaults, so they win when tmpfs reads the
                // string from left to right: "size=50%" gives
                // "mode=0755,size=10%,nr_inodes=400k,size=50%", and the size is 50%.
                OwnedStr options{isempty(t->options) ? strdup("mode=0755,size=10%,nr_inodes=400k")
                                                     : strjoin("mode=0755,size=10%,nr_inodes=400k,", t->options)};
                if (!options)
                        return log_oom_debug();

                unsigned long flags = 0;
                OwnedStr data;
                // Options that are really mount flags end up in flags, on top of nodev and
                // strictatime; the rest goes to data. With "ro,size=1m" the entry gets read_only
                // set, and MS_RDONLY is taken out of its flags again, which leaves the change to
                // the read-only pass after all mounts are made.
                if (int r = mount_option_mangle(options.get(), MS_NODEV | MS_STRICTATIME, &flags, inout(data)); r < 0)
                        return log_debug_errno(r, "Failed to parse mount option '%s': %m", options.get());

                MountEntry *me = mount_list_extend(ml);
                if (!me)
                        return log_oom_debug();
                *me = MountEntry{.path_const = t->path,
                                 .mode = MOUNT_TMPFS,
                                 .read_only = (flags & MS_RDONLY) != 0,
                                 .options_malloc = data.release(),
                                 .flags = flags & ~static_cast<unsigned long>(MS_RDONLY)};
        }
        return 0;
}

// Disconnected /tmp is one fresh tmpfs in the private directory with two subdirectories bound to
// /tmp and /var/tmp, so both share its size limit. Connected /tmp binds the directories the caller
// has prepared. Without either, nothing is added.
int append_private_tmp(MountList *ml, const NamespaceParameters *p) {
        if (p->private_tmp == PRIVATE_TMP_DISCONNECTED) {
                assert(p->private_namespace_dir);
                OwnedStr root{path_join(p->private_namespace_dir, "unit-private-tmp")};
                if (!root)
                        return log_oom_debug();
                OwnedStr tmp{path_join(root.get(), "tmp")}, var_tmp{path_join(root.get(), "var-tmp")};
                if (!tmp || !var_tmp)
                        return log_oom_debug();

                // The staging tmpfs lies at a host path, so it is marked as prefixed and
                // drop_outside_root spares it. mount_path_compare ranks it before ordinary
                // entries, which ensures that it is there before the two binds take their sources
                // from it.
                MountEntry *me = mount_list_extend(ml);
                if (!me)
                        return log_oom_debug();
                *me = MountEntry{.mode = MOUNT_PRIVATE_TMPFS,
                                 .prefixed = true,
                                 .path_malloc = root.release(),
                                 .options_const = "mode=0700,size=10%,nr_inodes=400k",
                                 .flags = MS_NODEV | MS_STRICTATIME};

                // source is a reference so that release() below acts on tmp and var_tmp
                // themselves. If the second append fails, the string not yet handed over is still
                // freed by its OwnedStr.
                struct {
                        const char *path;
                        OwnedStr &source;
                } binds[] = {{"/tmp", tmp}, {"/var/tmp", var_tmp}};
                // The tmpfs starts out empty, so the source directories must be made first, with
                // the sticky, world-writable mode that /tmp needs.
                for (auto &b : binds) {
                        me = mount_list_extend(ml);
                        if (!me)
                                return log_oom_debug();
                        *me = MountEntry{.path_const = b.path,
                                         .mode = MOUNT_BIND,
                                         .make_source_dir = true,
                                         .source_dir_mode = 01777,
                                         .source_malloc = b.source.release()};
                }
                return 0;
        }

        // Prepared directories make sense for the connected kind only; the disconnected kind has
        // returned above.
        if (p->tmp_dir || p->var_tmp_dir)
                assert(p->private_tmp == PRIVATE_TMP_CONNECTED);

        struct {
                const char *path;
                const char *source;
        } dirs[] = {{"/tmp", p->tmp_dir}, {"/var/tmp", p->var_tmp_dir}};
        for (auto &d : dirs) {
                // Either directory may be absent, in which case its path gets no private mount.
                if (!d.source)
                        continue;
                // An unusable temporary directory fell back to the read-only empty one.
                if (!append_entry(ml, MountEntry{.path_const = d.path,
                                                 .mode = MOUNT_PRIVATE_TMP,
                                                 .read_only = streq(d.source, RUN_VEXMORA_EMPTY),
                                                 .source_const = d.source}))
                        return log_oom_debug();
        }
        return 0;
}

// Adds one entry per image at its destination, with the verity data found for the source. The data
// is loaded before the list grows, so a failure to load leaves no half-filled entry behind.
int append_mount_images(MountList *ml, const MountImage *mount_images, size_t n) {
        assert(mount_images || n == 0);
        for (size_t i = 0; i < n; i++) {
                const MountImage *m = mount_images + i;
                VeritySettings verity = VERITY_SETTINGS_DEFAULT;
                VeritySettingsGuard release_verity{&verity};
                if (int r = verity_settings_load(&verity, m->source, nullptr, nullptr); r < 0)
                        return log_debug_errno(r, "Failed to check verity root hash of %s: %m", m->source);

                MountEntry *me = mount_list_extend(ml);
                if (!me)
                        return log_oom_debug();
                *me = MountEntry{.path_const = m->destination,
                                 .mode = MOUNT_IMAGE,
                                 .ignore = m->ignore_enoent,
                                 .source_const = m->source,
                                 .image_options = m->mount_options,
                                 .verity = verity};
                // The entry now holds the same verity pointers as the local copy. Without this
                // call both the guard and mount_entry_done would free them.
                release_verity.release();
        }
        return 0;
}

// Takes the row count from the array type, so a table can gain rows without a change at the call.
template <size_t N>
int append_table(MountList *ml, const MountEntry (&table)[N], bool ignore_protect) {
        return append_static_mounts(ml, table, N, ignore_protect);
}

// The ignore flag is false even when the unit asks to ignore missing protected paths, and the rows
// do not set it either: a missing /sys/fs/cgroup is not tolerated.
int append_protect_control_groups(MountList *ml, ProtectControlGroups protect) {
        switch (protect) {
        case PROTECT_CONTROL_GROUPS_NO:
                return 0;
        case PROTECT_CONTROL_GROUPS_YES:
                return append_table(ml, protect_control_groups_yes_table, false);
        case PROTECT_CONTROL_GROUPS_PRIVATE:
                return append_table(ml, protect_control_groups_private_table, false);
        case PROTECT_CONTROL_GROUPS_STRICT:
                return append_table(ml, protect_control_groups_strict_table, false);
        default:
                assert_not_reached();
        }
}

int append_protect_home(MountList *ml, ProtectHome protect, bool ignore_protect) {
        switch (protect) {
        case PROTECT_HOME_NO:
                return 0;
        case PROTECT_HOME_YES:
                return append_table(ml, protect_home_yes_table, ignore_protect);
        case PROTECT_HOME_READ_ONLY:
                return append_table(ml, protect_home_read_only_table, ignore_protect);
        case PROTECT_HOME_TMPFS:
                return append_table(ml, protect_home_tmpfs_table, ignore_protect);
        default:
                assert_not_reached();
        }
}

// As with control groups, the ignore flag is not passed on. Only rows that carry ignore
// themselves, such as /boot, may be missing.
int append_protect_system(MountList *ml, ProtectSystem protect) {
        switch (protect) {
        case PROTECT_SYSTEM_NO:
                return 0;
        case PROTECT_SYSTEM_YES:
                return append_table(ml, protect_system_yes_table, false);
        case PROTECT_SYSTEM_FULL:
                return append_table(ml, protect_system_full_table, false);
        case PROTECT_SYSTEM_STRICT:
                return append_table(ml, protect_system_strict_table, false);
        default:
                assert_not_reached();
        }
}

// Picks the entry of a possibly versioned path. 1 with ret set, 0 when nothing is there and the
// entry may be missing, -errno.
int pick_extension(const char *path, const PickFilter *filter, bool ignore_missing, char **ret) {
        PickResult result = PICK_RESULT_NULL;
        PickResultGuard release_result{&result};
        int r = path_pick(nullptr, AT_FDCWD, path, filter, PICK_MATCH_ARCHITECTURE | PICK_PARSE_TRIES, &result);
        // Only a missing path is excused. Other failures, such as a lack of permission, are
        // returned even when the entry is optional, because the extension may well exist.
        if (r == -ENOENT && ignore_missing)
                return 0;
        if (r < 0)
                return r;
        // The pick can also succeed without a match. That counts as a missing path: 0 when
        // tolerated, else -ENOENT.
        if (!result.path) {
                if (ignore_missing)
                        return 0;
                return log_debug_errno(SYNTHETIC_ERRNO(ENOENT), "No matching entry in .v/ directory %s found.", path);
        }
        *ret = TAKE_PTR(result.path);
        return 1;
}

// Adds the staging point to every hierarchy's layers; layers holds one vector per hierarchy.
int add_layers(char ***layers, char **hierarchies, const char *staging) {
        // i runs in step with hierarchies, so layers must have at least as many slots. For staging
        // "/p/unit-extensions/0" and hierarchies "/usr" and "/opt", "/p/unit-extensions/0/usr"
        // goes to layers[0] and "/p/unit-extensions/0/opt" to layers[1]. After an error some
        // vectors may be longer than others; append_extensions then frees them all.
        size_t i = 0;
        for (char *h : strv_range(hierarchies)) {
                OwnedStr layer{path_join(staging, h)};
                if (!layer)
                        return log_oom_debug();
                if (strv_consume(&layers[i++], layer.release()) < 0)
                        return log_oom_debug();
        }
        return 0;
}

// Where extension number i is mounted before the overlays take it; NULL without memory.
char *staging_point(const char *private_namespace_dir, size_t i) {
        char *s;
        // The result is allocated and owned by the caller. For "/p" and 3 it is
        // "/p/unit-extensions/3".
        if (asprintf(&s, "%s/unit-extensions/%zu", private_namespace_dir, i) < 0)
                return nullptr;
        return s;
}

bool verity_same_root_hash(const VeritySettings &a, const VeritySettings &b) {
        // Sizes are compared first so that memcmp stays within both buffers. Two absent hashes
        // count as equal, which is why drop_duplicates first checks that the hash is not empty.
        return a.root_hash_size == b.root_hash_size && memcmp(a.root_hash, b.root_hash, a.root_hash_size) == 0;
}

// Compacts the list, dropping (and releasing) the entries for which drop() answers true; drop sees
// the entry and the kept entries before it.
template <class F>
void drop_mounts(MountList *ml, F drop) {
        // f reads and t writes, with t never ahead of f. Dropping B from A, B, C, D leaves A in
        // place and moves C to slot 1 and D to slot 2, which makes the count 3. Entries behind f
        // are still untouched while drop looks at f.
        MountEntry *t = ml->mounts;
        for (MountEntry *f = ml->mounts; f < ml->mounts + ml->n_mounts; f++) {
                if (drop(f, ml->mounts, t)) {
                        mount_entry_done(f);
                        continue;
                }
                // Moving is a plain copy of the struct, so the owned pointers go with it. The
                // stale original is either overwritten later or ends up past the new count, and so
                // is never released a second time.
                if (t != f)
                        *t = *f;
                t++;
        }
        // The count changes only now, after the loop that depends on it.
        ml->n_mounts = static_cast<size_t>(t - ml->mounts);
}

// Merges neighbouring entries for the same path into the first of them, and removes extension
// images whose root hash occurs again later. The list must be sorted, since an entry is compared
// only with the last one kept.
void drop_duplicates(MountList *ml) {
        MountEntry *end = ml->mounts + ml->n_mounts;
        drop_mounts(ml, [end](MountEntry *f, MountEntry *begin, MountEntry *kept_end) {
                MountEntry *previous = kept_end > begin ? kept_end - 1 : nullptr;
                // For a bind and a read-only entry at /srv, the bind comes first and stays, and
                // takes over read_only from the other, so the result is a read-only bind. Entries
                // that are no longer pending are left alone. Two binds on one path leave just the
                // first, and the second's source is dropped.
                if (previous && path_compare(mount_entry_path(f), mount_entry_path(previous)) == 0 &&
                    f->state == MOUNT_PENDING && previous->state == MOUNT_PENDING) {
                        log_debug("%s (%s) is duplicate.", mount_entry_path(f), mode_name(f->mode));
                        // The smaller mode won the sort; keep the stricter flags of both.
                        previous->read_only = previous->read_only || mount_entry_read_only(f);
                        previous->noexec = previous->noexec || mount_entry_noexec(f);
                        previous->exec = previous->exec || mount_entry_exec(f);
                        return true;
                }
                // Extension images have distinct staging paths, so the path test above does not
                // find repeats. Without a root hash there is nothing to identify them by, and the
                // entry stays.
                if (f->mode != MOUNT_EXTENSION_IMAGE || f->verity.root_hash_size == 0)
                        return false;
                // Of identical extension images the last one stays.
                for (MountEntry *l = f + 1; l < end; l++)
                        if (l->mode == MOUNT_EXTENSION_IMAGE && verity_same_root_hash(f->verity, l->verity)) {
                                log_debug("Skipping duplicate extension image %s", mount_entry_source(f));
                                return true;
                        }
                return false;
        });
}

// Removes entries that do not lie below root. With root "/srv/r", a ReadOnlyPaths= entry "/etc"
// without "+" counts as a host path and goes, while "+/etc" has become "/srv/r/etc" by now and
// stays.
void drop_outside_root(MountList *ml, const char *root) {
        drop_mounts(ml, [root](MountEntry *f, MountEntry *, MountEntry *) {
                // Host paths of the staging areas.
                if (IN_SET(f->mode, MOUNT_PRIVATE_TMPFS, MOUNT_EXTENSION_DIRECTORY, MOUNT_EXTENSION_IMAGE))
                        return false;
                if (path_startswith(mount_entry_path(f), root))
                        return false;
                log_debug("%s is outside of root directory.", mount_entry_path(f));
                return true;
        });
}

// Drops what lies below an inaccessible path, since nothing there can be reached. The sort puts a
// subtree directly behind its parent, so remembering one path is enough: after /home
// (inaccessible), /home/a is dropped, and /opt ends the range.
void drop_inaccessible(MountList *ml) {
        const char *clear = nullptr;
        // clear is captured by reference because it carries state from one entry to the next.
        drop_mounts(ml, [&clear](MountEntry *f, MountEntry *, MountEntry *) {
                if (clear && path_startswith(mount_entry_path(f), clear)) {
                        log_debug("%s is masked by %s.", mount_entry_path(f), clear);
                        return true;
                }
                // The path strings stay where they are when the entry moves.
                clear = f->mode == MOUNT_INACCESSIBLE ? mount_entry_path(f) : nullptr;
                return false;
        });
}

// Drops read-only and read-write entries that repeat what their nearest kept ancestor already
// does. Other modes make a mount of their own and are not touched.
void drop_nop(MountList *ml) {
        drop_mounts(ml, [](MountEntry *f, MountEntry *begin, MountEntry *kept_end) {
                if (!IN_SET(f->mode, MOUNT_READ_ONLY, MOUNT_READ_WRITE, MOUNT_READ_WRITE_IMPLICIT))
                        return false;
                // Walking backwards meets the deepest ancestor first, and that one alone decides.
                // With / read-only and /var read-write, a read-only /var/lib stays although / has
                // the same mode, because /var lies between them. Without the /var entry it would
                // be dropped.
                for (MountEntry *p = kept_end; p > begin;) {
                        p--;
                        if (!path_startswith(mount_entry_path(f), mount_entry_path(p)))
                                continue;
                        if (p->mode != f->mode)
                                return false;
                        log_debug("%s (%s) is made redundant by %s (%s)", mount_entry_path(f), mode_name(f->mode),
                                  mount_entry_path(p), mode_name(p->mode));
                        return true;
                }
                return false;
        });
}

} // namespace

DEFINE_STRING_TABLE_LOOKUP(mount_mode, MountMode, mount_mode_table)

bool namespace_parameters_mount_apivfs(const NamespaceParameters *p) {
        assert(p);
        // Several protections imply the API file systems even if the unit did not ask for them,
        // because they act on /proc or on the cgroup tree below /sys.
        return p->mount_apivfs || p->protect_control_groups != PROTECT_CONTROL_GROUPS_NO ||
               p->protect_kernel_tunables || p->protect_proc != PROTECT_PROC_DEFAULT ||
               p->proc_subset != PROC_SUBSET_ALL || p->private_pids != PRIVATE_PIDS_NO;
}

const char *mount_entry_path(const MountEntry *p) {
        assert(p);
        assert(p->path_malloc || p->path_const);
        // The allocated path comes first: after mount_entry_consume_prefix, path_const may still
        // hold the path without the root.
        return p->path_malloc ? p->path_malloc : p->path_const;
}

// Gives the path as configured, for messages. An entry that never got a prefix has no separate
// copy, so its normal path is returned.
const char *mount_entry_unprefixed_path(const MountEntry *p) {
        assert(p);
        if (p->unprefixed_path_malloc)
                return p->unprefixed_path_malloc;
        if (p->unprefixed_path_const)
                return p->unprefixed_path_const;
        return mount_entry_path(p);
}

const char *mount_entry_source(const MountEntry *p) {
        assert(p);
        return p->source_malloc ? p->source_malloc : p->source_const;
}

const char *mount_entry_options(const MountEntry *p) {
        assert(p);
        return p->options_malloc ? p->options_malloc : p->options_const;
}

bool mount_entry_read_only(const MountEntry *p) {
        assert(p);
        // Two modes imply read-only without the flag being set. drop_duplicates depends on this
        // when it merges such an entry into one of another mode.
        return p->read_only || IN_SET(p->mode, MOUNT_INACCESSIBLE, MOUNT_READ_ONLY);
}

bool mount_entry_noexec(const MountEntry *p) {
        assert(p);
        // Besides the explicit flag and mode, inaccessible nodes, sysfs and procfs count as
        // noexec, as they hold nothing to execute.
        return p->noexec ||
               IN_SET(p->mode, MOUNT_INACCESSIBLE, MOUNT_PRIVATE_SYSFS, MOUNT_BIND_SYSFS, MOUNT_PROCFS, MOUNT_NOEXEC);
}

bool mount_entry_exec(const MountEntry *p) {
        assert(p);
        return p->exec || p->mode == MOUNT_EXEC;
}

// Releases what the entry owns and clears those string pointers. The borrowed _const strings are
// left as they are, and the entry itself belongs to the list.
void mount_entry_done(MountEntry *p) {
        assert(p);
        free(p->path_malloc);
        p->path_malloc = nullptr;
        free(p->unprefixed_path_malloc);
        p->unprefixed_path_malloc = nullptr;
        free(p->source_malloc);
        p->source_malloc = nullptr;
        free(p->options_malloc);
        p->options_malloc = nullptr;
        p->overlay_layers = strv_free(p->overlay_layers);
        verity_settings_done(&p->verity);
}

// Takes ownership of new_path as the entry's path and keeps the former path for
// mount_entry_unprefixed_path. Calling it twice would make the first prefixed path the
// "unprefixed" one; the builder avoids that by checking prefixed.
void mount_entry_consume_prefix(MountEntry *p, char *new_path) {
        assert(p);
        assert(p->path_malloc || p->path_const);
        assert(new_path);
        free(p->unprefixed_path_malloc);
        // An owned path moves over instead of being copied, so it must not be freed here. When the
        // path was borrowed, this sets NULL and the borrowed pointer is noted instead.
        p->unprefixed_path_malloc = p->path_malloc;
        if (!p->path_malloc)
                p->unprefixed_path_const = p->path_const;
        p->path_malloc = new_path;
        p->prefixed = true;
}

// Stores an allocated copy that the caller frees, without the root in front: "/srv/r/etc" with
// root "/srv/r" gives "/etc". The result is NULL for an entry without a path and also when memory
// runs out, so callers must allow for NULL.
void mount_entry_path_debug_string(const char *root, const MountEntry *p, char **ret) {
        assert(p);
        if (!ret)
                return;
        if (!p->path_malloc && !p->path_const) {
                *ret = nullptr;
                return;
        }
        const char *path = mount_entry_path(p);
        if (root) {
                if (const char *rest = startswith(path, root))
                        path = rest;
        }
        *ret = strdup(path);
}

MountEntry *mount_list_extend(MountList *ml) {
        assert(ml);
        if (!GREEDY_REALLOC(&ml->mounts, ml->n_mounts + 1))
                return nullptr;
        // The count grows only once the memory is there, so a failed call leaves the list as it
        // was. The new slot is cleared because reallocated memory is not, and mount_entry_done
        // would otherwise free garbage pointers.
        MountEntry *me = ml->mounts + ml->n_mounts++;
        *me = MountEntry{};
        return me;
}

void mount_list_done(MountList *ml) {
        assert(ml);
        for (size_t i = 0; i < ml->n_mounts; i++)
                mount_entry_done(ml->mounts + i);
        free(ml->mounts);
        ml->mounts = nullptr;
        ml->n_mounts = 0;
}

// Adds one entry of the given mode per path. "-" tolerates a missing path and "+" asks for the
// root in front. The stored path points into the caller's string, past these marks.
int append_access_mounts(MountList *ml, char **strv, MountMode mode, bool forcibly_require_prefix) {
        assert(ml);
        for (char *i : strv_range(strv)) {
                const char *e = i;
                bool ignore = false, needs_prefix = false;
                if (*e == '-') {
                        ignore = true;
                        e++;
                }
                // The marks are read in a fixed order: "-+/etc" works, but "+-/etc" leaves "-/etc"
                // here, which is not absolute and gives -EINVAL.
                if (*e == '+') {
                        needs_prefix = true;
                        e++;
                }
                if (!path_is_absolute(e))
                        return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Path is not absolute: %s", e);
                if (!append_entry(ml, MountEntry{.path_const = e,
                                                 .mode = mode,
                                                 .ignore = ignore,
                                                 .prefixed = !needs_prefix && !forcibly_require_prefix}))
                        return log_oom_debug();
        }
        return 0;
}

// Source and destination are borrowed, so binds must outlive the list. nodev has no field in the
// entry and travels in the mount flags, while nosuid and noexec have fields of their own.
int append_bind_mounts(MountList *ml, const BindMount *binds, size_t n) {
        assert(ml);
        assert(binds || n == 0);
        for (size_t i = 0; i < n; i++) {
                const BindMount *b = binds + i;
                if (!append_entry(ml, MountEntry{.path_const = b->destination,
                                                 .mode = b->recursive ? MOUNT_BIND_RECURSIVE : MOUNT_BIND,
                                                 .ignore = b->ignore_enoent,
                                                 .read_only = b->read_only,
                                                 .nosuid = b->nosuid,
                                                 .noexec = b->noexec,
                                                 .source_const = b->source,
                                                 .flags = b->nodev ? static_cast<unsigned long>(MS_NODEV) : 0,
                                                 .idmapped = b->idmapped,
                                                 .idmap_uid = b->uid,
                                                 .idmap_gid = b->gid}))
                        return log_oom_debug();
        }
        return 0;
}

int append_static_mounts(MountList *ml, const MountEntry *mounts, size_t n, bool ignore_protect) {
        assert(ml);
        assert(mounts || n == 0);
        for (size_t i = 0; i < n; i++) {
                const MountEntry *m = mounts + i;
                // Table rows borrow everything; the list must not free them.
                assert(m->path_const);
                // mount_entry_done would otherwise free constants, or free one allocation once for
                // each list that copied the row.
                assert(!m->path_malloc && !m->unprefixed_path_malloc && !m->source_malloc && !m->options_malloc);
                assert(!m->overlay_layers);
                MountEntry *me = append_entry(ml, *m);
                if (!me)
                        return log_oom_debug();
                // The argument can only make a row more lenient; a row that sets ignore keeps it.
                me->ignore = me->ignore || ignore_protect;
        }
        return 0;
}

// Plans extensions in two stages. Each image or directory is mounted at a numbered staging point
// of its own, and each hierarchy then gets one overlay whose layers are the matching
// subdirectories of these points. Without extensions or hierarchies nothing is added.
int append_extensions(MountList *ml, const char *root, const char *private_namespace_dir, char **hierarchies,
                      const MountImage *mount_images, size_t n, char **extension_directories) {
        assert(ml);
        assert(mount_images || n == 0);
        if (n == 0 && strv_isempty(extension_directories))
                return 0;
        assert(private_namespace_dir);
        size_t n_hierarchies = strv_length(hierarchies);
        if (n_hierarchies == 0)
                return 0;

        // Zeroed, so that the guard can free the vectors after a failure at any point, including
        // those never filled.
        char ***layers = static_cast<char ***>(calloc(n_hierarchies, sizeof(char **)));
        if (!layers)
                return log_oom_debug();
        ScopeGuard free_layers{[&] { strv_free_many(layers, n_hierarchies); }};

        for (size_t i = 0; i < n; i++) {
                const MountImage *m = mount_images + i;
                OwnedStr picked;
                int r = pick_extension(m->source, &pick_filter_image_raw, m->ignore_enoent, inout(picked));
                if (r < 0)
                        return r;
                if (r == 0)
                        continue;

                VeritySettings verity = VERITY_SETTINGS_DEFAULT;
                VeritySettingsGuard release_verity{&verity};
                if (r = verity_settings_load(&verity, picked.get(), nullptr, nullptr); r < 0)
                        return log_debug_errno(r, "Failed to check verity root hash of %s: %m", picked.get());

                // The number is the image's position, so a skipped image leaves a gap in the
                // numbering.
                OwnedStr staging{staging_point(private_namespace_dir, i)};
                if (!staging)
                        return log_oom_debug();
                if (r = add_layers(layers, hierarchies, staging.get()); r < 0)
                        return r;

                MountEntry *me = mount_list_extend(ml);
                if (!me)
                        return log_oom_debug();
                *me = MountEntry{.mode = MOUNT_EXTENSION_IMAGE,
                                 .ignore = m->ignore_enoent,
                                 .prefixed = true,
                                 .path_malloc = staging.release(),
                                 .source_malloc = picked.release(),
                                 .image_options = m->mount_options,
                                 .verity = verity};
                release_verity.release();
        }

        // Directories count on from n, which keeps their staging points apart from those of the
        // images: with two images, the first directory gets number 2.
        size_t number = n;
        for (char *d : strv_range(extension_directories)) {
                const char *e = d;
                bool ignore_missing = false;
                if (*e == '-') {
                        ignore_missing = true;
                        e++;
                }
                // "+" is accepted but changes nothing, as the path is picked from the host either
                // way.
                if (*e == '+')
                        e++;

                OwnedStr picked;
                int r = pick_extension(e, &pick_filter_image_dir, ignore_missing, inout(picked));
                if (r < 0)
                        return r;
                if (r == 0)
                        continue;

                OwnedStr staging{staging_point(private_namespace_dir, number)};
                if (!staging)
                        return log_oom_debug();
                if (r = add_layers(layers, hierarchies, staging.get()); r < 0)
                        return r;

                MountEntry *me = mount_list_extend(ml);
                if (!me)
                        return log_oom_debug();
                *me = MountEntry{.mode = MOUNT_EXTENSION_DIRECTORY,
                                 .ignore = ignore_missing,
                                 .prefixed = true,
                                 .read_only = true,
                                 .path_malloc = staging.release(),
                                 .source_malloc = picked.release()};
                number++;
        }

        size_t i = 0;
        for (char *h : strv_range(hierarchies)) {
                // The root is already part of this path, so the entry is marked as prefixed; the
                // builder would otherwise add the root twice.
                OwnedStr path{path_join(isempty(root) ? "/" : root, h)};
                if (!path)
                        return log_oom_debug();
                MountEntry *me = mount_list_extend(ml);
                if (!me)
                        return log_oom_debug();
                *me = MountEntry{.mode = MOUNT_OVERLAY,
                                 .ignore = true,
                                 .prefixed = true,
                                 .path_malloc = path.release(),
                                 .overlay_layers = take_ptr(layers[i])};
                // take_ptr has emptied this slot, so the guard frees only those layers that no
                // overlay has taken over.
                i++;
        }
        return 0;
}

// Orders by staging rank, then path, then mode. The path order puts parents before children, so a
// mount cannot cover one already made below it. The mode order decides which of two entries for
// the same path survives.
int mount_path_compare(const MountEntry *a, const MountEntry *b) {
        // The staging areas are filled before anything is mounted over the tree.
        auto rank = [](MountMode m) {
                switch (m) {
                case MOUNT_EXTENSION_IMAGE:
                        return 0;
                case MOUNT_EXTENSION_DIRECTORY:
                        return 1;
                case MOUNT_PRIVATE_TMPFS:
                        return 2;
                default:
                        return 3;
                }
        };
        if (int d = rank(a->mode) - rank(b->mode); d != 0)
                return d < 0 ? -1 : 1;
        if (int r = path_compare(mount_entry_path(a), mount_entry_path(b)); r != 0)
                return r;
        return a->mode < b->mode ? -1 : a->mode > b->mode ? 1 : 0;
}

void sort_and_drop_unused_mounts(MountList *ml, const char *root) {
        assert(ml);
        assert(ml->mounts || ml->n_mounts == 0);
        assert(root);
        // The stable sort keeps equal path and mode in the order of appending, so of two binds on
        // one path the earlier one wins. Entries move in memory here, so pointers to them do not
        // survive this call.
        if (ml->n_mounts >= 2)
                std::stable_sort(ml->mounts, ml->mounts + ml->n_mounts, [](const MountEntry &a, const MountEntry &b) {
                        return mount_path_compare(&a, &b) < 0;
                });
        // The order of the passes matters. Merging first settles the mode of each path. Masked
        // entries must be gone before drop_nop, which would otherwise take them for ancestors.
        // Entries outside the root are removed early so that they neither mask nor stand in for
        // others.
        drop_duplicates(ml);
        drop_outside_root(ml, root);
        drop_inaccessible(ml);
        drop_nop(ml);
}

int namespace_build_mount_list(const NamespaceParameters *p, const char *root, char **hierarchies, MountList *ret) {
        assert(p);
        assert(root);
        assert(ret);

        // The list is built locally, with the guard releasing it on each early return, so *ret is
        // written only on success.
        MountList ml = {};
        MountListGuard release_list{&ml};
        // Without a root directory setting, every access path gets root in front, whether or not
        // it has "+". With one, a path without "+" is taken as a host path.
        bool require_prefix = !p->root_directory;
        // ProcSubset=pid leaves most of /proc out, so its rows may be missing.
        bool ignore_proc = p->ignore_protect_paths || p->proc_subset == PROC_SUBSET_PID;

        struct {
                char **paths;
                MountMode mode;
        } access[] = {
                {p->read_write_paths, MOUNT_READ_WRITE},
                {p->read_only_paths, MOUNT_READ_ONLY},
                {p->inaccessible_paths, MOUNT_INACCESSIBLE},
                {p->exec_paths, MOUNT_EXEC},
                {p->no_exec_paths, MOUNT_NOEXEC},
        };
        for (auto &a : access)
                if (int r = append_access_mounts(&ml, a.paths, a.mode, require_prefix); r < 0)
                        return r;
        if (int r = append_empty_dir_mounts(&ml, p->empty_directories); r < 0)
                return r;
        if (int r = append_bind_mounts(&ml, p->bind_mounts, p->n_bind_mounts); r < 0)
                return r;
        if (int r = append_tmpfs_mounts(&ml, p->temporary_filesystems, p->n_temporary_filesystems); r < 0)
                return r;
        if (int r = append_private_tmp(&ml, p); r < 0)
                return r;
        if (int r = append_mount_images(&ml, p->mount_images, p->n_mount_images); r < 0)
                return r;
        if (int r = append_extensions(&ml, root, p->private_namespace_dir, hierarchies, p->extension_images,
                                      p->n_extension_images, p->extension_directories);
            r < 0)
                return r;

        // No options are needed here. Entries for single nodes, such as /dev/kmsg, sort behind
        // /dev and so act on the new /dev.
        if (p->private_dev && !append_entry(&ml, MountEntry{.path_const = "/dev",
                                                            .mode = MOUNT_PRIVATE_DEV,
                                                            .flags = MS_NOSUID | MS_NOEXEC | MS_STRICTATIME}))
                return log_oom_debug();

        // Tables that a simple switch turns on, each with its own tolerance for missing paths. The
        // order of the rows has no effect on the result, because the list is sorted afterwards.
        struct {
                bool wanted;
                const MountEntry *table;
                size_t n;
                bool ignore;
        } tables[] = {
                {p->protect_kernel_tunables, protect_kernel_tunables_proc_table,
                 ELEMENTSOF(protect_kernel_tunables_proc_table), ignore_proc},
                {p->protect_kernel_tunables, protect_kernel_tunables_sys_table,
                 ELEMENTSOF(protect_kernel_tunables_sys_table), p->ignore_protect_paths},
                {p->protect_kernel_modules, protect_kernel_modules_table, ELEMENTSOF(protect_kernel_modules_table),
                 p->ignore_protect_paths},
                {p->protect_kernel_logs, protect_kernel_logs_proc_table, ELEMENTSOF(protect_kernel_logs_proc_table),
                 ignore_proc},
                {p->protect_kernel_logs, protect_kernel_logs_dev_table, ELEMENTSOF(protect_kernel_logs_dev_table),
                 p->ignore_protect_paths},
        };
        for (auto &t : tables)
                if (t.wanted)
                        if (int r = append_static_mounts(&ml, t.table, t.n, t.ignore); r < 0)
                                return r;

        if (int r = append_protect_control_groups(&ml, p->protect_control_groups); r < 0)
                return r;
        if (int r = append_protect_home(&ml, p->protect_home, p->ignore_protect_paths); r < 0)
                return r;
        if (int r = append_protect_system(&ml, p->protect_system); r < 0)
                return r;
        if (namespace_parameters_mount_apivfs(p))
                if (int r = append_table(&ml, apivfs_table, p->ignore_protect_paths); r < 0)
                        return r;
        if (p->protect_hostname)
                if (int r = append_table(&ml, protect_hostname_table, ignore_proc); r < 0)
                        return r;

        // If the API file systems are mounted too, /sys has two entries and this one wins. A
        // read-only /sys from the kernel tunables is merged into it and leaves the new sysfs
        // read-only.
        if (p->private_network && !append_entry(&ml, MountEntry{.path_const = "/sys", .mode = MOUNT_PRIVATE_SYSFS}))
                return log_oom_debug();
        if (p->private_ipc && !append_entry(&ml, MountEntry{.path_const = "/dev/mqueue",
                                                            .mode = MOUNT_MQUEUEFS,
                                                            .flags = MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RELATIME}))
                return log_oom_debug();

        // With credentials, a tmpfs hides the directories of other units and the unit's own is
        // bound on top; a creds_path below /run/credentials sorts behind the tmpfs, as it must.
        // Without credentials the whole directory is made inaccessible.
        if (p->creds_path) {
                // A read-only tmpfs that shows this unit's credentials only.
                if (!append_entry(&ml, MountEntry{.path_const = "/run/credentials",
                                                  .mode = MOUNT_TMPFS,
                                                  .read_only = true,
                                                  .options_const = "mode=0755,size=4m,nr_inodes=1k",
                                                  .flags = MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_STRICTATIME}) ||
                    !append_entry(&ml, MountEntry{.path_const = p->creds_path,
                                                  .mode = MOUNT_BIND,
                                                  .ignore = true,
                                                  .read_only = true,
                                                  .source_const = p->creds_path}))
                        return log_oom_debug();
        } else if (!append_entry(
                           &ml,
                           MountEntry{.path_const = "/run/credentials", .mode = MOUNT_INACCESSIBLE, .ignore = true}))
                return log_oom_debug();

        // A log namespace replaces the whole journal directory with its own, for example
        // /run/vexmora/journal.web for "web", so the single sockets are not bound in that case.
        // The source is not optional.
        if (p->log_namespace) {
                OwnedStr source{strjoin("/run/vexmora/journal.", p->log_namespace)};
                if (!source || !append_entry(&ml, MountEntry{.path_const = "/run/vexmora/journal",
                                                             .mode = MOUNT_BIND_RECURSIVE,
                                                             .read_only = true,
                                                             .source_malloc = source.get()}))
                        return log_oom_debug();
                // The entry has taken the string over. Until the append succeeded, source remained
                // the owner, so the failure path above does not leak it.
                source.release();
        } else if (p->bind_log_sockets) {
                if (int r = append_bind_mounts(&ml, bind_log_sockets_table, ELEMENTSOF(bind_log_sockets_table)); r < 0)
                        return r;
        }

        // Propagation needs both ends, so one directory without the other adds nothing.
        if (!isempty(p->propagate_dir) && !isempty(p->incoming_dir) &&
            !append_entry(&ml, MountEntry{.path_const = p->incoming_dir,
                                          .mode = MOUNT_BIND,
                                          .read_only = true,
                                          .source_const = p->propagate_dir}))
                return log_oom_debug();
        if (p->notify_socket_path && !append_entry(&ml, MountEntry{.path_const = p->notify_socket_path,
                                                                   .mode = MOUNT_BIND,
                                                                   .read_only = true,
                                                                   .source_const = p->notify_socket_path}))
                return log_oom_debug();
        if (p->host_os_release_stage && !append_entry(&ml, MountEntry{.path_const = "/run/host/.os-release-stage/",
                                                                      .mode = MOUNT_BIND,
                                                                      .ignore = true,
                                                                      .read_only = true,
                                                                      .source_const = p->host_os_release_stage}))
                return log_oom_debug();

        // Puts the root in front of the remaining paths, before sorting, since drop_outside_root
        // compares full paths. With root "/srv/r", "/etc" becomes "/srv/r/etc" and the unprefixed
        // path stays "/etc". Staging points and overlays are skipped because they are prefixed
        // already.
        for (size_t i = 0; i < ml.n_mounts; i++) {
                MountEntry *me = ml.mounts + i;
                if (me->prefixed)
                        continue;
                char *s = path_join(root, mount_entry_path(me));
                if (!s)
                        return log_oom_debug();
                mount_entry_consume_prefix(me, s);
        }

        sort_and_drop_unused_mounts(&ml, root);

        *ret = ml;
        // The entries now belong to *ret. Clearing the local list and disarming the guard keep
        // them from being freed on return.
        ml = {};
        release_list.release();
        return 0;
}
