// Mounting, remounting and unmounting with logging, switching roots and inaccessible nodes.
#include "mount-util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "alloc-util.h"
#include "errno-util.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fileio.h"
#include "glyph-util.h"
#include "hash-funcs.h"
#include "hashmap.h"
#include "libmount-util.h"
#include "log.h"
#include "mkdir.h"
#include "mountpoint-util.h"
#include "namespace-util.h"
#include "path-util.h"
#include "set.h"
#include "sort-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"

// Newer than the C library's headers.
#ifndef MOVE_MOUNT_BENEATH
#define MOVE_MOUNT_BENEATH 0x00000200
#endif

namespace {

struct MountFlagName {
        unsigned long flag;
        const char *name;
};

constexpr MountFlagName mount_flag_names[] = {
        {MS_RDONLY, "MS_RDONLY"},
        {MS_NOSUID, "MS_NOSUID"},
        {MS_NODEV, "MS_NODEV"},
        {MS_NOEXEC, "MS_NOEXEC"},
        {MS_SYNCHRONOUS, "MS_SYNCHRONOUS"},
        {MS_REMOUNT, "MS_REMOUNT"},
        {MS_MANDLOCK, "MS_MANDLOCK"},
        {MS_DIRSYNC, "MS_DIRSYNC"},
        {MS_NOSYMFOLLOW, "MS_NOSYMFOLLOW"},
        {MS_NOATIME, "MS_NOATIME"},
        {MS_NODIRATIME, "MS_NODIRATIME"},
        {MS_BIND, "MS_BIND"},
        {MS_MOVE, "MS_MOVE"},
        {MS_REC, "MS_REC"},
        {MS_SILENT, "MS_SILENT"},
        {MS_POSIXACL, "MS_POSIXACL"},
        {MS_UNBINDABLE, "MS_UNBINDABLE"},
        {MS_PRIVATE, "MS_PRIVATE"},
        {MS_SLAVE, "MS_SLAVE"},
        {MS_SHARED, "MS_SHARED"},
        {MS_RELATIME, "MS_RELATIME"},
        {MS_KERNMOUNT, "MS_KERNMOUNT"},
        {MS_I_VERSION, "MS_I_VERSION"},
        {MS_STRICTATIME, "MS_STRICTATIME"},
        {MS_LAZYTIME, "MS_LAZYTIME"},
};

// The flags mount_setattr() can change.
constexpr unsigned long MS_CONVERTIBLE_FLAGS = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOSYMFOLLOW;

// Set once mount_setattr() is found missing: every later remount goes the classic way at once.
bool skip_mount_set_attr = false;

void note_mount_setattr_failure(int error) {
        if (ERRNO_IS_NOT_SUPPORTED(error))
                skip_mount_set_attr = true;
}

bool mount_setattr_usable(unsigned long flags_mask) {
        return (flags_mask & ~MS_CONVERTIBLE_FLAGS) == 0 && !skip_mount_set_attr;
}

int mount_setattr_flags(const char *path, unsigned flags, unsigned long new_flags, unsigned long flags_mask) {
        struct mount_attr attr = {
                .attr_set = ms_flags_to_mount_attr(new_flags & flags_mask),
                .attr_clr = ms_flags_to_mount_attr(flags_mask & ~new_flags),
        };
        if (mount_setattr(AT_FDCWD, path, flags, &attr, MOUNT_ATTR_SIZE_VER0) < 0)
                return -errno;
        return 0;
}

// The MS_* flags of a mount as its per-mount options tell them; none when they cannot be read.
unsigned long mount_entry_flags(struct libmnt_fs *fs, const char *path) {
        unsigned long flags = 0;
        int r = mnt_optstr_get_flags(mnt_fs_get_vfs_options(fs), &flags, mnt_get_builtin_optmap(MNT_LINUX_MAP));
        if (r < 0) {
                log_debug_errno(r, "Could not get flags for '%s', ignoring: %m", path);
                return 0;
        }
        return flags;
}

// Bits of new_flags outside the mask are left alone, as mount_setattr() leaves them.
unsigned long remount_flags(unsigned long current, unsigned long new_flags, unsigned long flags_mask) {
        return ((current & ~flags_mask) | (new_flags & flags_mask) | MS_BIND | MS_REMOUNT) & ~MS_RELATIME;
}

bool flags_match(unsigned long current, unsigned long new_flags, unsigned long flags_mask) {
        return ((current ^ new_flags) & flags_mask & ~MS_RELATIME) == 0;
}

bool path_in_keep_list(const char *path, char **keep) {
        for (const char *k : strv_range(keep))
                if (path_startswith(path, k) || path_startswith(k, path))
                        return true;
        return false;
}

// Whether path lies in a tree of deny_list that is not the whole of prefix.
bool path_denied(const char *path, const char *prefix, char **deny_list) {
        if (path_equal(path, prefix))
                return false;
        for (const char *d : strv_range(deny_list))
                if (!path_equal(d, prefix) && path_startswith(d, prefix) && path_startswith(path, d))
                        return true;
        return false;
}

const char *strnull(const char *s) {
        return s ?: "(null)";
}

void *flags_to_ptr(unsigned long flags) {
        return reinterpret_cast<void *>(static_cast<uintptr_t>(flags));
}

unsigned long ptr_to_flags(void *p) {
        return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// Reads the mount table from f, or from /proc/self/mountinfo itself when f is NULL.
int parse_mountinfo(FILE *f, OwnedMntTable &ret_table, OwnedMntIter &ret_iter) {
        if (int r = libmount_parse("/proc/self/mountinfo", f, ret_table.put(), ret_iter.put()); r < 0)
                return log_debug_errno(r, "Failed to parse /proc/self/mountinfo: %m");
        return 0;
}

// 1 with the next entry, 0 at the table's end, or libmount's error.
int next_mountinfo_entry(struct libmnt_table *table, struct libmnt_iter *iter, struct libmnt_fs **ret) {
        int r = mnt_table_next_fs(table, iter, ret);
        if (r < 0)
                return log_debug_errno(r, "Failed to get next entry from /proc/self/mountinfo: %m");
        return r == 0;
}

// The mounts at or below prefix that are not done yet, each with the flags of its last entry.
// Sets *ret_top_autofs when prefix itself is an automount point.
int collect_remount_todo(struct libmnt_table *table, struct libmnt_iter *iter, const char *prefix, char **deny_list,
                         Set *done, Hashmap *todo, bool *ret_top_autofs) {
        bool top_autofs = false;
        struct libmnt_fs *fs;
        int r;
        while ((r = next_mountinfo_entry(table, iter, &fs)) > 0) {

                const char *path = mnt_fs_get_target(fs);
                if (!path || !path_startswith(path, prefix))
                        continue;
                const char *type = mnt_fs_get_fstype(fs);
                if (!type)
                        continue;
                // Looking at an automount point would mount it.
                if (streq(type, "autofs")) {
                        if (path_equal(path, prefix))
                                top_autofs = true;
                        continue;
                }
                if (set_contains(done, path) || path_denied(path, prefix, deny_list))
                        continue;

                void *flags = flags_to_ptr(mount_entry_flags(fs, path));
                // Over-mounted: the entry listed last is the one on top.
                if (hashmap_contains(todo, path)) {
                        assert_se(hashmap_update(todo, path, flags) >= 0);
                        continue;
                }
                OwnedStr key{strdup(path)};
                if (!key)
                        return -ENOMEM;
                if (int q = hashmap_put(todo, key.get(), flags); q < 0)
                        return q;
                key.release();
        }
        if (r < 0)
                return r;
        *ret_top_autofs = top_autofs;
        return 0;
}

// Remounts what todo holds, moving each path into done. Only a failure on prefix itself is returned.
int remount_todo(Hashmap *todo, Set **done, const char *prefix, unsigned long new_flags, unsigned long flags_mask) {
        for (;;) {
                void *key = nullptr;
                unsigned long flags = ptr_to_flags(hashmap_steal_first_key_and_value(todo, &key));
                if (!key)
                        return 0;
                const char *path = static_cast<const char *>(key);
                int r = set_ensure_consume(done, &path_hash_ops_free, key);
                if (r < 0)
                        return r;
                if (r == 0)
                        continue;

                r = mount_nofollow(nullptr, path, nullptr, remount_flags(flags, new_flags, flags_mask), nullptr);
                if (r >= 0)
                        continue;

                int q = path_is_mount_point_full(path, nullptr, 0);
                if (IN_SET(q, 0, -ENOENT)) {
                        log_debug_errno(r,
                                        "Mount point '%s' to remount is not a mount point anymore, ignoring remount "
                                        "failure: %m",
                                        path);
                        continue;
                }
                if (q < 0)
                        log_debug_errno(q, "Failed to determine whether '%s' is a mount point or not, ignoring: %m",
                                        path);
                if (flags_match(flags, new_flags, flags_mask)) {
                        log_debug_errno(r,
                                        "Couldn't remount '%s', but the flags already match what we want, hence "
                                        "ignoring: %m",
                                        path);
                        continue;
                }
                // The top is what the caller asked for: its failure is theirs to see.
                if (path_equal(path, prefix))
                        return r;
                log_debug_errno(r, "Couldn't remount submount '%s' for unexpected reason, ignoring: %m", path);
        }
}

int open_mountinfo(FILE **ret) {
        int r = xfopenat_full(AT_FDCWD, "/proc/self/mountinfo", "re", 0, XFOPEN_UNLOCKED, nullptr, ret);
        if (r < 0)
                return log_debug_errno(r, "Failed to open /proc/self/mountinfo: %m");
        return 0;
}

int pivot_into_cwd(const char *path) {
        if (syscall(SYS_pivot_root, ".", ".") < 0)
                return log_debug_errno(errno, "Failed to pivot root to new rootfs '%s': %m", path);
        // The old root now lies on top of the new one.
        if (umount2(".", MNT_DETACH) < 0)
                return log_debug_errno(errno, "Failed to unmount old rootfs: %m");
        return 0;
}

int move_into_cwd(const char *path) {
        if (mount(".", "/", nullptr, MS_MOVE, nullptr) < 0)
                return log_debug_errno(errno, "Failed to move new rootfs '%s': %m", path);
        if (chroot(".") < 0)
                return log_debug_errno(errno, "Failed to chroot to new rootfs '%s': %m", path);
        return 0;
}

int move_mount_fd(int fsmount_fd, const char *dest, unsigned flags) {
        if (move_mount(fsmount_fd, "", -EBADF, dest, MOVE_MOUNT_F_EMPTY_PATH | flags) < 0)
                return -errno;
        return 0;
}

// Network file systems take passwords among their options ("password=", "pass=", "credentials=", a
// "secret=" key…): such a word's value never reaches the log.
bool option_key_is_secret(std::string_view key) {
        for (std::string_view word : {"pass", "secret", "cred"})
                for (size_t i = 0; i + word.size() <= key.size(); i++)
                        if (ascii_strcasecmp_n(key.data() + i, word.data(), word.size()) == 0)
                                return true;
        return ascii_strcasecmp_nn(key.data(), key.size(), "key", 3) == 0;
}

// The options as logged, split as mount_option_mangle() splits them, secret values replaced; NULL when
// memory runs out or the options cannot be split, which the log shows as "(hidden)".
char *options_for_log(const char *options) {
        OwnedStr shown{strdup("")};
        for (const char *p = options; p && shown;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), ",", EXTRACT_KEEP_QUOTE);
                if (r < 0)
                        return nullptr;
                if (r == 0)
                        break;
                char *eq = strchr(word.get(), '=');
                bool secret = eq && option_key_is_secret(std::string_view(word.get(), eq - word.get()));
                if (secret)
                        eq[1] = 0;
                if (!strextend(inout(shown), isempty(shown.get()) ? "" : ",", word.get(), secret ? "(hidden)" : ""))
                        return nullptr;
        }
        return shown.release();
}

} // namespace

int mount_flags_to_string(unsigned long flags, char **ret) {
        assert_se(ret);

        OwnedStr s;
        for (const MountFlagName &f : mount_flag_names) {
                if (!(flags & f.flag))
                        continue;
                if (!strextend_with_separator(inout(s), "|", f.name))
                        return -ENOMEM;
                flags &= ~f.flag;
        }
        if ((!s || flags != 0) && strextendf_with_separator(inout(s), "|", "%lx", flags) < 0)
                return -ENOMEM;

        *ret = TAKE_PTR(s);
        return 0;
}

int mount_option_mangle(const char *options, unsigned long mount_flags, unsigned long *ret_mount_flags,
                        char **ret_remaining_options) {
        assert_se(ret_mount_flags);
        assert_se(ret_remaining_options);

        const struct libmnt_optmap *map = mnt_get_builtin_optmap(MNT_LINUX_MAP);
        if (!map)
                return -EINVAL;

        OwnedStr remaining;
        for (const char *p = options; p;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), ",", EXTRACT_KEEP_QUOTE);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                const struct libmnt_optmap *entry = map;
                while (entry->name && !streq(entry->name, word.get()))
                        entry++;
                if (entry->name) {
                        unsigned long bits = static_cast<unsigned>(entry->id);
                        if (entry->mask & MNT_INVERT)
                                mount_flags &= ~bits;
                        else
                                mount_flags |= bits;
                        continue;
                }
                // Options for userspace tools, never for the kernel.
                if (startswith_no_case(word.get(), "x-"))
                        continue;
                if (!strextend_with_separator(inout(remaining), ",", word.get()))
                        return -ENOMEM;
        }

        *ret_mount_flags = mount_flags;
        *ret_remaining_options = TAKE_PTR(remaining);
        return 0;
}

int mount_verbose_full(int error_log_level, const char *what, const char *where, const char *type, unsigned long flags,
                       const char *options, bool follow_symlink) {
        assert_se(where);

        unsigned long f;
        OwnedStr o;
        if (int r = mount_option_mangle(options, flags, &f, o.put()); r < 0)
                return log_full_errno(error_log_level, r, "Failed to mangle mount options %s: %m",
                                      OwnedStr{options_for_log(options)}.get() ?: "(hidden)");

        OwnedStr fl;
        (void) mount_flags_to_string(f, fl.put());
        OwnedStr shown{options_for_log(o.get())};
        const char *fs = strnull(fl.get()), *data = shown ? shown.get() : "(hidden)";

        if ((f & MS_REMOUNT) && (f & MS_BIND))
                log_debug("Changing mount flags %s (%s \"%s\")...", where, fs, data);
        else if (f & MS_REMOUNT)
                log_debug("Remounting superblock %s (%s \"%s\")...", where, fs, data);
        else if (f & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
                log_debug("Changing mount propagation %s (%s \"%s\")", where, fs, data);
        else if (f & MS_BIND)
                log_debug("Bind-mounting %s on %s (%s \"%s\")...", strnull(what), where, fs, data);
        else if (f & MS_MOVE)
                log_debug("Moving mount %s %s %s (%s \"%s\")...", strnull(what),
                          special_glyph(SPECIAL_GLYPH_ARROW_RIGHT), where, fs, data);
        else
                log_debug("Mounting %s (%s) on %s (%s \"%s\")...", strna(what), strna(type), where, fs, data);

        int r = 0;
        if (!follow_symlink)
                r = mount_nofollow(what, where, type, f, o.get());
        else if (mount(what, where, type, f, o.get()) < 0)
                r = -errno;
        if (r < 0)
                return log_full_errno(error_log_level, r, "Failed to mount %s (type %s) on %s (%s \"%s\"): %m",
                                      strna(what), strna(type), where, fs, data);
        return 0;
}

int umount_verbose(int error_log_level, const char *where, int flags) {
        assert_se(where);

        log_debug("Umounting %s...", where);
        if (umount2(where, flags) < 0)
                return log_full_errno(error_log_level, errno, "Failed to unmount %s: %m", where);
        return 0;
}

int repeat_unmount(const char *path, int flags) {
        assert_se(path);

        // Each call takes off the mount on top; EINVAL says nothing is left.
        for (bool done = false;; done = true)
                if (umount2(path, flags) < 0)
                        return errno == EINVAL ? done : -errno;
}

int umount_recursive_full(const char *prefix, int flags, char **keep) {
        // One stream for the whole call: /proc itself may be among what goes away.
        OwnedFile f;
        if (int r = open_mountinfo(f.put()); r < 0)
                return r;

        int n = 0;
        for (bool again = true; again;) {
                again = false;
                rewind(f.get());

                OwnedMntTable table;
                OwnedMntIter iter;
                if (int r = parse_mountinfo(f.get(), table, iter); r < 0)
                        return r;

                struct libmnt_fs *fs;
                int r;
                while ((r = next_mountinfo_entry(table.get(), iter.get(), &fs)) > 0) {

                        const char *path = mnt_fs_get_target(fs);
                        if (!path || (prefix && !path_startswith(path, prefix)))
                                continue;
                        if (path_in_keep_list(path, keep)) {
                                log_debug("Not unmounting %s, referenced by keep list.", path);
                                continue;
                        }
                        if (umount2(path, flags | UMOUNT_NOFOLLOW) < 0) {
                                log_debug_errno(errno, "Failed to umount %s, ignoring: %m", path);
                                continue;
                        }
                        // The table is stale now: read it again.
                        n++;
                        again = true;
                        break;
                }
                if (r < 0)
                        return r;
        }
        return n;
}

uint64_t ms_flags_to_mount_attr(unsigned long flags) {
        uint64_t a = 0;
        if (flags & MS_RDONLY)
                a |= MOUNT_ATTR_RDONLY;
        if (flags & MS_NOSUID)
                a |= MOUNT_ATTR_NOSUID;
        if (flags & MS_NODEV)
                a |= MOUNT_ATTR_NODEV;
        if (flags & MS_NOEXEC)
                a |= MOUNT_ATTR_NOEXEC;
        if (flags & MS_NOSYMFOLLOW)
                a |= MOUNT_ATTR_NOSYMFOLLOW;
        return a;
}

void mount_setattr_unsupported_reset(void) {
        skip_mount_set_attr = false;
}

int bind_remount_one_with_mountinfo(const char *path, unsigned long new_flags, unsigned long flags_mask,
                                    FILE *proc_self_mountinfo) {
        assert_se(path);
        assert_se(proc_self_mountinfo);

        if (mount_setattr_usable(flags_mask)) {
                int r = mount_setattr_flags(path, AT_SYMLINK_NOFOLLOW, new_flags, flags_mask);
                if (r >= 0)
                        return 0;
                log_debug_errno(r, "mount_setattr() didn't work, falling back to classic remounting: %m");
                note_mount_setattr_failure(r);
        }

        rewind(proc_self_mountinfo);
        OwnedMntTable table{mnt_new_table()};
        if (!table)
                return -ENOMEM;
        if (int r = mnt_table_parse_stream(table.get(), proc_self_mountinfo, "/proc/self/mountinfo"); r < 0)
                return r;

        struct libmnt_fs *fs = mnt_table_find_target(table.get(), path, MNT_ITER_FORWARD);
        if (!fs) {
                if (faccessat(AT_FDCWD, path, F_OK, AT_SYMLINK_NOFOLLOW) < 0)
                        return -errno;
                return -EINVAL; // there, but not a mount point
        }

        unsigned long flags = mount_entry_flags(fs, path);
        int r = mount_nofollow(nullptr, path, nullptr, remount_flags(flags, new_flags, flags_mask), nullptr);
        if (r < 0) {
                if (!flags_match(flags, new_flags, flags_mask))
                        return r;
                log_debug_errno(r, "Failed to remount '%s' but flags already match what we want, ignoring: %m", path);
        }
        return 0;
}

int bind_remount_one(const char *path, unsigned long new_flags, unsigned long flags_mask) {
        OwnedFile f;
        if (int r = open_mountinfo(f.put()); r < 0)
                return r;
        return bind_remount_one_with_mountinfo(path, new_flags, flags_mask, f.get());
}

int bind_remount_recursive_with_mountinfo(const char *prefix, unsigned long new_flags, unsigned long flags_mask,
                                          char **deny_list, FILE *proc_self_mountinfo) {
        assert_se(prefix);

        if (mount_setattr_usable(flags_mask) && strv_isempty(deny_list)) {
                int r = mount_setattr_flags(prefix, AT_SYMLINK_NOFOLLOW | AT_RECURSIVE, new_flags, flags_mask);
                if (r >= 0)
                        return 0;
                log_debug_errno(r, "mount_setattr() failed, falling back to classic remounting: %m");
                note_mount_setattr_failure(r);
        }

        OwnedFile opened;
        if (!proc_self_mountinfo) {
                if (int r = xfopenat_full(AT_FDCWD, "/proc/self/mountinfo", "re", 0, XFOPEN_UNLOCKED, nullptr,
                                          opened.put());
                    r < 0)
                        return r;
                proc_self_mountinfo = opened.get();
        }

        // Remounting never triggers a mount change of its own; only the bind mount of a plain prefix
        // and other processes make the table move, and a table still moving after this many
        // passes is not going to settle.
        OwnedSet done;
        for (unsigned n_tries = 0; n_tries < 32; n_tries++) {
                rewind(proc_self_mountinfo);
                OwnedMntTable table;
                OwnedMntIter iter;
                if (int r = parse_mountinfo(proc_self_mountinfo, table, iter); r < 0)
                        return r;

                OwnedHashmap todo{hashmap_new(&path_hash_ops_free)};
                if (!todo)
                        return -ENOMEM;
                bool top_autofs;
                if (int r = collect_remount_todo(table.get(), iter.get(), prefix, deny_list, done.get(), todo.get(),
                                                 &top_autofs);
                    r < 0)
                        return r;

                if (!set_contains(done.get(), prefix) && !hashmap_contains(todo.get(), prefix) && !top_autofs) {
                        // A plain directory: make it a mount of its own, then read its flags.
                        if (int r = mount_nofollow(prefix, prefix, nullptr, MS_BIND | MS_REC, nullptr); r < 0)
                                return r;
                        continue;
                }
                if (hashmap_isempty(todo.get()))
                        return 0;
                if (int r = remount_todo(todo.get(), inout(done), prefix, new_flags, flags_mask); r < 0)
                        return r;
        }
        return -EBUSY;
}

int mount_switch_root_full(const char *path, unsigned long mount_propagation_flag, bool force_ms_move) {
        assert_se(path);
        assert_se(mount_propagation_flag_is_valid(mount_propagation_flag));

        OwnedFd fd{open(path, O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)};
        if (!fd)
                return log_debug_errno(errno, "Failed to open new rootfs '%s': %m", path);
        int is_root = path_is_root_at(fd.get(), nullptr);
        if (is_root < 0)
                return log_debug_errno(is_root, "Failed to determine if target dir is our root already: %m");
        if (fchdir(fd.get()) < 0)
                return log_debug_errno(errno, "Failed to chdir into new rootfs '%s': %m", path);

        if (!is_root) {
                int r = -EINVAL;
                if (!force_ms_move) {
                        r = pivot_into_cwd(path);
                        if (r < 0)
                                log_debug_errno(r,
                                                "Failed to pivot into new rootfs '%s', will try to use MS_MOVE "
                                                "instead: %m",
                                                path);
                }
                if (r < 0)
                        if (r = move_into_cwd(path); r < 0)
                                return log_debug_errno(r, "Failed to switch to new rootfs '%s' with MS_MOVE: %m", path);
        }

        if (mount_propagation_flag != 0 && mount(nullptr, ".", nullptr, mount_propagation_flag | MS_REC, nullptr) < 0)
                return log_debug_errno(errno, "Failed to turn new rootfs '%s' into %s mount: %m", path,
                                       mount_propagation_flag_to_string(mount_propagation_flag));
        return 0;
}

int mode_to_inaccessible_node(const char *runtime_dir, mode_t mode, char **ret) {
        assert_se(ret);

        const char *type = S_ISLNK(mode) ? nullptr : inode_type_to_string(mode);
        if (!type)
                return -EINVAL;
        if (!runtime_dir)
                runtime_dir = "/run";

        OwnedStr node{path_join(runtime_dir, "vexmora/inaccessible", type)};
        if (!node)
                return -ENOMEM;

        // Device nodes may be missing where the kernel or a container refused to make them.
        auto fall_back_to = [&](const char *other) -> int {
                if (access(node.get(), F_OK) >= 0 || errno != ENOENT)
                        return 0;
                node.reset(path_join(runtime_dir, "vexmora/inaccessible", other));
                return node ? 0 : -ENOMEM;
        };
        if (S_ISBLK(mode))
                if (int r = fall_back_to("chr"); r < 0)
                        return r;
        if (S_ISBLK(mode) || S_ISCHR(mode))
                if (int r = fall_back_to("sock"); r < 0)
                        return r;

        *ret = TAKE_PTR(node);
        return 0;
}

int mount_exchange_graceful(int fsmount_fd, const char *dest, bool mount_beneath) {
        assert_se(fsmount_fd >= 0);
        assert_se(dest);

        if (!mount_beneath)
                return move_mount_fd(fsmount_fd, dest, 0);

        int r = move_mount_fd(fsmount_fd, dest, MOVE_MOUNT_BENEATH);
        if (r == -EINVAL) {
                log_debug_errno(r, "Cannot mount beneath '%s', falling back to overmount: %m", dest);
                return move_mount_fd(fsmount_fd, dest, 0);
        }
        if (r < 0)
                return r;
        // The new mount lies beneath the old one now: take the old one off.
        return umount_verbose(LOG_DEBUG, dest, UMOUNT_NOFOLLOW | MNT_DETACH);
}

char *umount_and_unlink_and_free(char *p) {
        if (!p)
                return nullptr;

        PROTECT_ERRNO;
        (void) umount2(p, 0);
        // The mount point may be a directory as well as a file.
        if (unlink(p) < 0 && errno == EISDIR)
                (void) rmdir(p);
        free(p);
        return nullptr;
}

int trigger_automount_at(int dir_fd, const char *path) {
        OwnedStr nested{path_join(path, "a")};
        if (!nested)
                return -ENOMEM;
        // Looking below it is what makes the kernel mount it; whether "a" exists does not matter.
        (void) faccessat(dir_fd, nested.get(), F_OK, 0);
        return 0;
}

unsigned long credentials_fs_mount_flags(bool ro) {
        return MS_NODEV | MS_NOEXEC | MS_NOSUID | (ms_nosymfollow_supported() ? MS_NOSYMFOLLOW : 0) |
               (ro ? MS_RDONLY : 0);
}

int mount_credentials_fs(const char *path, size_t size, bool ro) {
        assert_se(path);

        unsigned long flags = credentials_fs_mount_flags(ro);
        // Credentials must never reach swap. Where tmpfs cannot be told so, ramfs (which never swaps, but
        // has no size limit: the manager bounds what it writes there) comes before a tmpfs that may swap.
        if (mount_option_supported("tmpfs", "noswap", nullptr) > 0) {
                OwnedStr options;
                if (asprintf(options.put(), "mode=0700,nr_inodes=1024,size=%zu,noswap", size) < 0)
                        return -ENOMEM;
                if (mount_verbose_full(LOG_DEBUG, "tmpfs", path, "tmpfs", flags, options.get(), false) >= 0)
                        return 0;
        }
        if (mount_verbose_full(LOG_DEBUG, "ramfs", path, "ramfs", flags, "mode=0700", false) >= 0)
                return 0;

        OwnedStr options;
        if (asprintf(options.put(), "mode=0700,nr_inodes=1024,size=%zu", size) < 0)
                return -ENOMEM;
        return mount_verbose_full(LOG_DEBUG, "tmpfs", path, "tmpfs", flags, options.get(), false);
}

int make_mount_point(const char *path) {
        assert_se(path);

        int r = path_is_mount_point_full(path, nullptr, 0);
        if (r < 0)
                return log_debug_errno(r, "Failed to determine whether '%s' is a mount point: %m", path);
        if (r > 0)
                return 0;

        if (r = mount_verbose_full(LOG_DEBUG, path, path, nullptr, MS_BIND | MS_REC, nullptr, false); r < 0)
                return r;
        return 1;
}

int fd_make_mount_point(int fd) {
        assert_se(fd >= 0);

        int r = fd_is_mount_point(fd, nullptr, 0);
        if (r < 0)
                return log_debug_errno(r, "Failed to determine whether file descriptor is a mount point: %m");
        if (r > 0)
                return 0;

        if (r = mount_verbose_full(LOG_DEBUG, format_proc_fd_path(fd), format_proc_fd_path(fd), nullptr,
                                   MS_BIND | MS_REC, nullptr, true);
            r < 0)
                return r;
        return 1;
}

int make_mount_point_inode_from_stat(const struct stat *st, const char *dest, mode_t mode) {
        assert_se(st);
        assert_se(dest);

        if (S_ISDIR(st->st_mode))
                return mkdirat_label(AT_FDCWD, dest, mode);
        // Anything else can be mounted over a regular file, and an empty one is never run.
        if (mknod(dest, S_IFREG | (mode & ~0111), 0) < 0)
                return -errno;
        return 0;
}

int make_mount_point_inode_from_path(const char *source, const char *dest, mode_t mode) {
        assert_se(source);
        assert_se(dest);

        struct stat st;
        if (stat(source, &st) < 0)
                return -errno;
        return make_mount_point_inode_from_stat(&st, dest, mode);
}

void sub_mount_array_free(SubMount *s, size_t n) {
        assert_se(s || n == 0);

        for (size_t i = 0; i < n; i++) {
                free(s[i].path);
                safe_close(s[i].mount_fd);
        }
        free(s);
}

int sub_mount_compare(const SubMount *a, const SubMount *b) {
        assert_se(a && a->path);
        assert_se(b && b->path);
        return path_compare(a->path, b->path);
}

namespace {

// An array of sub-mounts being built or walked, released with it.
struct SubMounts {
        SubMount *mounts = nullptr;
        size_t n = 0;

        SubMounts() = default;
        SubMounts(const SubMounts &) = delete;
        SubMounts &operator=(const SubMounts &) = delete;
        ~SubMounts() { sub_mount_array_free(mounts, n); }
};

// Clears every entry that lies below the entry kept before it; the array is sorted by path.
void drop_nested_sub_mounts(SubMounts &m) {
        for (size_t i = 1, last = 0; i < m.n; i++) {
                if (!path_startswith(m.mounts[i].path, m.mounts[last].path)) {
                        last = i;
                        continue;
                }
                free(m.mounts[i].path);
                m.mounts[i].path = nullptr;
                safe_close(m.mounts[i].mount_fd);
                m.mounts[i].mount_fd = -1;
        }
}

} // namespace

int get_sub_mounts(const char *prefix, SubMount **ret_mounts, size_t *ret_n_mounts) {
        assert_se(prefix);
        assert_se(ret_mounts);
        assert_se(ret_n_mounts);

        OwnedMntTable table;
        OwnedMntIter iter;
        if (int r = parse_mountinfo(nullptr, table, iter); r < 0)
                return r;

        SubMounts m;
        struct libmnt_fs *fs;
        int r;
        while ((r = next_mountinfo_entry(table.get(), iter.get(), &fs)) > 0) {

                const char *path = mnt_fs_get_target(fs);
                if (!path || isempty(path_startswith(path, prefix)))
                        continue;

                // Another mount on the same path hides this one.
                int mnt_id;
                if (int q = path_get_mnt_id_at(AT_FDCWD, path, &mnt_id); q < 0) {
                        log_debug_errno(q, "Failed to get mount ID of '%s', ignoring: %m", path);
                        continue;
                }
                if (mnt_id != mnt_fs_get_id(fs)) {
                        log_debug("The mount IDs of '%s' obtained by libmount and path_get_mnt_id() are different "
                                  "(%i vs %i), ignoring.",
                                  path, mnt_fs_get_id(fs), mnt_id);
                        continue;
                }

                OwnedFd fd{open(path, O_PATH | O_CLOEXEC)};
                if (!fd) {
                        if (errno == ENOENT)
                                continue;
                        return log_debug_errno(errno, "Failed to open subtree of mounted filesystem '%s': %m", path);
                }
                OwnedStr p{strdup(path)};
                if (!p || !GREEDY_REALLOC(&m.mounts, m.n + 1))
                        return log_oom_debug();
                m.mounts[m.n++] = SubMount{TAKE_PTR(p), TAKE_FD(fd)};
        }
        if (r < 0)
                return r;

        typed_qsort(m.mounts, m.n, sub_mount_compare);
        drop_nested_sub_mounts(m);

        *ret_mounts = TAKE_PTR(m.mounts);
        *ret_n_mounts = m.n;
        m.n = 0;
        return 0;
}

int bind_mount_submounts(const char *source, const char *target) {
        assert_se(source);
        assert_se(target);

        SubMounts m;
        if (int r = get_sub_mounts(source, &m.mounts, &m.n); r < 0)
                return r;

        int ret = 0;
        for (size_t i = 0; i < m.n; i++) {
                const SubMount &s = m.mounts[i];
                if (isempty(s.path))
                        continue;
                const char *rest = path_startswith(s.path, source);
                assert_se(rest);

                OwnedStr dest{path_join(target, rest)};
                if (!dest)
                        return log_oom_debug();

                int r = path_is_mount_point_full(dest.get(), nullptr, 0);
                if (r < 0) {
                        log_debug_errno(r, "Failed to detect if '%s' already is a mount point, ignoring: %m",
                                        dest.get());
                        continue;
                }
                if (r > 0) {
                        log_debug("Not bind mounting '%s' from '%s' to '%s', since there's already a mountpoint.", rest,
                                  source, target);
                        continue;
                }

                r = mount_verbose_full(LOG_DEBUG, format_proc_fd_path(s.mount_fd), dest.get(), nullptr,
                                       MS_BIND | MS_REC, nullptr, true);
                if (r < 0 && ret == 0)
                        ret = r;
        }
        return ret;
}

// Detached mounts and ID-mapped mounts.

namespace {

int fsconfig_options(int fs_fd, int error_log_level, const char *type, const char *options) {
        for (const char *p = options;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), ",", EXTRACT_KEEP_QUOTE);
                if (r < 0)
                        return log_full_errno(error_log_level, r, "Failed to parse mount option string \"%s\": %m",
                                              options);
                if (r == 0)
                        return 0;

                char *eq = strchr(word.get(), '=');
                if (eq) {
                        *eq = 0;
                        if (fsconfig(fs_fd, FSCONFIG_SET_STRING, word.get(), eq + 1, 0) < 0)
                                return log_full_errno(error_log_level, errno,
                                                      "Failed to set mount option \"%s=%s\" for \"%s\": %m", word.get(),
                                                      eq + 1, type);
                } else if (fsconfig(fs_fd, FSCONFIG_SET_FLAG, word.get(), nullptr, 0) < 0)
                        return log_full_errno(error_log_level, errno, "Failed to set mount flag \"%s\" for \"%s\": %m",
                                              word.get(), type);
        }
}

} // namespace

int make_fsmount(int error_log_level, const char *what, const char *type, unsigned long flags, const char *options,
                 int userns_fd) {
        assert_se(what);
        assert_se(type);

        unsigned long f;
        OwnedStr o;
        if (int r = mount_option_mangle(options, flags, &f, o.put()); r < 0)
                return log_full_errno(error_log_level, r, "Failed to mangle mount options %s: %m", strempty(options));

        if (log_get_max_level() >= LOG_DEBUG) {
                OwnedStr fl;
                (void) mount_flags_to_string(f, fl.put());
                log_debug("Creating mount fd for %s (%s) (%s \"%s\")...", what, type, strnull(fl.get()),
                          strempty(o.get()));
        }

        OwnedFd fs_fd{fsopen(type, FSOPEN_CLOEXEC)};
        if (!fs_fd)
                return log_full_errno(error_log_level, errno, "Failed to open superblock for \"%s\": %m", type);
        if (fsconfig(fs_fd.get(), FSCONFIG_SET_STRING, "source", what, 0) < 0)
                return log_full_errno(error_log_level, errno, "Failed to set mount source for \"%s\" to \"%s\": %m",
                                      type, what);
        if ((f & MS_RDONLY) && fsconfig(fs_fd.get(), FSCONFIG_SET_FLAG, "ro", nullptr, 0) < 0)
                return log_full_errno(error_log_level, errno, "Failed to set read only mount flag for \"%s\": %m",
                                      type);
        if (int r = fsconfig_options(fs_fd.get(), error_log_level, type, o.get()); r < 0)
                return r;
        if (fsconfig(fs_fd.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) < 0)
                return log_full_errno(error_log_level, errno, "Failed to realize fs fd for \"%s\" (\"%s\"): %m", what,
                                      type);

        OwnedFd mnt_fd{fsmount(fs_fd.get(), FSMOUNT_CLOEXEC, 0)};
        if (!mnt_fd)
                return log_full_errno(error_log_level, errno, "Failed to create mount fd for \"%s\" (\"%s\"): %m", what,
                                      type);

        struct mount_attr attr = {
                .attr_set = ms_flags_to_mount_attr(f) | (userns_fd >= 0 ? MOUNT_ATTR_IDMAP : 0),
                .userns_fd = userns_fd >= 0 ? static_cast<uint64_t>(userns_fd) : 0,
        };
        if (mount_setattr(mnt_fd.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, MOUNT_ATTR_SIZE_VER0) < 0)
                return log_full_errno(error_log_level, errno, "Failed to set mount flags for \"%s\" (\"%s\"): %m", what,
                                      type);

        return mnt_fd.release();
}

int make_userns(uid_t uid_shift, uid_t uid_range, uid_t source_owner, uid_t dest_owner, IdmapKind idmapping) {
        if (uid_range == 0 || static_cast<uint64_t>(uid_shift) + uid_range > UINT32_MAX)
                return -EINVAL;

        OwnedStr line;
        int r = 0;
        switch (idmapping) {
        case REMOUNT_IDMAPPING_NONE:
                r = asprintf(line.put(), "%u %u %u\n", 0U, uid_shift, uid_range);
                break;
        case REMOUNT_IDMAPPING_HOST_ROOT:
                r = asprintf(line.put(), "%u %u %u\n%u %u %u\n", 0U, uid_shift, uid_range, 0x7ffffffeU, 0U, 1U);
                break;
        case REMOUNT_IDMAPPING_HOST_OWNER:
                r = asprintf(line.put(), "%u %u %u\n", source_owner, uid_shift, 1U);
                break;
        case REMOUNT_IDMAPPING_HOST_OWNER_TO_TARGET_OWNER:
                r = asprintf(line.put(), "%u %u %u\n", source_owner, dest_owner, 1U);
                break;
        default:
                line = OwnedStr{strdup("")};
                break;
        }
        if (r < 0 || !line)
                return log_oom_debug();

        // The kernel refuses an empty map text: a kind without one gets a namespace that maps nothing.
        r = isempty(line.get()) ? userns_acquire_empty() : userns_acquire(line.get(), line.get());
        if (r < 0)
                return log_debug_errno(r, "Failed to acquire new userns: %m");
        return r;
}

int remount_idmap_fd(char **paths, int userns_fd, uint64_t extra_mount_attr_set) {
        assert_se(userns_fd >= 0);

        size_t n = strv_length(paths);
        if (n == 0)
                return 0;

        int *clones = malloc_array<int>(n);
        if (!clones)
                return log_oom_debug();
        for (size_t i = 0; i < n; i++)
                clones[i] = -EBADF;
        ScopeGuard close_clones{[&] { close_many_and_free(clones, n); }};

        for (size_t i = 0; i < n; i++) {
                clones[i] = open_tree(-EBADF, paths[i], OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
                if (clones[i] < 0)
                        return log_debug_errno(errno, "Failed to open tree of mounted filesystem '%s': %m", paths[i]);

                struct mount_attr attr = {
                        .attr_set = MOUNT_ATTR_IDMAP | extra_mount_attr_set,
                        .userns_fd = static_cast<uint64_t>(userns_fd),
                };
                if (mount_setattr(clones[i], "", AT_EMPTY_PATH, &attr, MOUNT_ATTR_SIZE_VER0) < 0)
                        return log_debug_errno(errno, "Failed to change bind mount attributes for clone of '%s': %m",
                                               paths[i]);
        }

        for (size_t i = n; i > 0; i--)
                if (int r = umount_verbose(LOG_DEBUG, paths[i - 1], UMOUNT_NOFOLLOW); r < 0)
                        return r;

        for (size_t i = 0; i < n; i++) {
                log_debug("Mounting idmapped fs to '%s'", paths[i]);
                if (int r = move_mount_fd(clones[i], paths[i], 0); r < 0)
                        return log_debug_errno(r, "Failed to attach UID mapped mount to '%s': %m", paths[i]);
        }
        return 0;
}

int remount_idmap(char **paths, uid_t uid_shift, uid_t uid_range, uid_t source_owner, uid_t dest_owner,
                  IdmapKind idmapping) {
        int r = make_userns(uid_shift, uid_range, source_owner, dest_owner, idmapping);
        if (r < 0)
                return r;
        OwnedFd userns{r};
        return remount_idmap_fd(paths, userns.get(), 0);
}
