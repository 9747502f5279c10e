// Copying regular files, trees of files and file attributes, on top of the byte copies.
#include "copy-file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <utility>

#include "alloc-util.h"
#include "chattr-util.h"
#include "dirent-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-atomic.h"
#include "fs-util.h"
#include "label.h"
#include "lock-util.h"
#include "log.h"
#include "mountpoint-util.h"
#include "nulstr-util.h"
#include "path-util.h"
#include "rm-rf.h"
#include "set.h"
#include "signal-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "sync-util.h"
#include "tmpfile-util.h"
#include "user-util.h"
#include "xattr-util.h"

// Directory levels below the top that a tree copy descends into.
#define COPY_DEPTH_MAX 1024U

// Inode attributes that only take effect on an empty file: set before the data is copied.
#define CHATTR_EARLY_FL (FS_NOATIME_FL | FS_COMPR_FL | FS_NOCOW_FL | FS_NOCOMP_FL | FS_PROJINHERIT_FL)
// The five bits are 0x80, 0x4, 0x800000, 0x400 and 0x20000000. The rest of an attribute mask is
// applied after the copy, so moving a bit in or out of this set changes when it takes effect.
static_assert(CHATTR_EARLY_FL == 0x20800484);

namespace {

// Where a tree copy keeps one link to every copied inode that has several names in the source.
struct HardlinkContext {
        int dir_fd = -EBADF;    // the store, once it exists
        int parent_fd = -EBADF; // where the store is created
        char *subdir = nullptr; // the store's name below parent_fd
};

// Runs from the inside out: the links in the store, the store itself, then the descriptor of its
// parent. Failures are only logged, so a store that can't be removed does not make the copy fail.
void hardlink_context_destroy(HardlinkContext *c) {
        assert_se(c);
        assert_se(c->parent_fd >= 0 || c->parent_fd == AT_FDCWD);
        assert_se(c->subdir);

        if (c->dir_fd >= 0) {
                // Reading a directory starts at the descriptor's offset, so it is rewound for the
                // removal to see all entries.
                if (lseek(c->dir_fd, 0, SEEK_SET) < 0)
                        log_debug_errno(errno, "Failed to lseek on file descriptor, ignoring: %m");
                // rm_rf_children() consumes the descriptor.
                int r = rm_rf_children(std::exchange(c->dir_fd, -EBADF), RM_RF_PHYSICAL, nullptr);
                if (r < 0)
                        log_debug_errno(r, "Failed to remove hardlink store (%s) contents, ignoring: %m", c->subdir);
                if (unlinkat(c->parent_fd, c->subdir, AT_REMOVEDIR) < 0)
                        log_debug_errno(errno, "Failed to remove hardlink store (%s) directory, ignoring: %m",
                                        c->subdir);
        }

        // AT_FDCWD is negative and passes by; only a real descriptor, which fd_copy_directory()
        // duplicated for this purpose, is closed.
        if (c->parent_fd >= 0)
                c->parent_fd = safe_close(c->parent_fd);
        free(c->subdir);
        c->subdir = nullptr;
}

// The store entry of an inode: its device and inode number.
struct StoreName {
        // Room for two device numbers and an inode number at their longest, two colons and the
        // terminating zero.
        char s[2 * DECIMAL_STR_MAX(unsigned) + DECIMAL_STR_MAX(unsigned long) + 3];
};
// Inode 1234 on device 8:1 gives "8:1:1234". The device is part of the name because a tree may
// span file systems, on which inode numbers repeat.
StoreName hardlink_store_name(const struct stat *st) {
        StoreName n;
        snprintf(n.s, sizeof(n.s), "%u:%u:%lu", major(st->st_dev), minor(st->st_dev),
                 static_cast<unsigned long>(st->st_ino));
        return n;
}

// Returns 1 when the target was made a link to an earlier copy of the same inode, else 0.
int try_hardlink(const HardlinkContext *c, const struct stat *st, int dt, const char *to) {
        // An inode with a single name can't turn up a second time, so it isn't looked up. c is
        // null when the copy doesn't keep hard links or when its top is not a directory.
        if (!c || c->dir_fd < 0 || st->st_nlink <= 1)
                return 0;

        StoreName name = hardlink_store_name(st);
        if (linkat(c->dir_fd, name.s, dt, to, 0) >= 0)
                return 1;
        // -ENOENT just means that this is the first name met. Other failures also end in 0, and
        // the caller then makes a full copy.
        if (errno != ENOENT)
                log_debug_errno(errno, "Failed to hardlink %s to %s, ignoring: %m", name.s, to);
        return 0;
}

void record_hardlink(HardlinkContext *c, const struct stat *st, int dt, const char *to) {
        if (!c || st->st_nlink <= 1)
                return;

        // The store is created with the first inode that needs it, so a tree without hard links
        // gets none. By then the top target directory, in which the store's name lies, has been
        // made.
        if (c->dir_fd < 0) {
                int fd = open_mkdir_at_full(c->parent_fd, c->subdir, O_EXCL | O_CLOEXEC, static_cast<XOpenFlags>(0),
                                            0700);
                // Without a store the copy merely loses its links: files with several names are
                // copied once per name.
                if (fd < 0)
                        return;
                c->dir_fd = fd;
        }

        StoreName name = hardlink_store_name(st);
        // Links the finished target into the store, hence the callers get here only after the
        // target was made completely.
        if (linkat(dt, to, c->dir_fd, name.s, 0) < 0)
                log_debug_errno(errno, "Failed to hardlink %s to %s, ignoring: %m", to, name.s);
}

// Carries the source's no-copy-on-write attribute over: into the caller's mask and flags when given,
// else straight onto the target.
int prepare_nocow(int fdf, const char *from, int fdt, unsigned *chattr_mask, unsigned *chattr_flags) {
        assert_se(fdf >= 0 || fdf == AT_FDCWD);
        assert_se(fdt >= 0);
        assert_se(!!chattr_mask == !!chattr_flags);

        // The caller has decided on this attribute already, so the source isn't asked.
        if (chattr_mask && (*chattr_mask & FS_NOCOW_FL))
                return 0;

        unsigned attrs = 0;
        int r = read_attr_at(fdf, from, &attrs);
        // A file system without attributes, or a symlink, has nothing to carry over; other errors
        // are passed on.
        if (r < 0 && !ERRNO_IS_NOT_SUPPORTED(r) && r != -ELOOP)
                return r;
        if (r < 0 || !(attrs & FS_NOCOW_FL))
                return 0;

        // Only noted here when a mask is given, so that the caller sets it together with the other
        // early attributes, before the data.
        if (chattr_mask) {
                *chattr_mask |= FS_NOCOW_FL;
                *chattr_flags |= FS_NOCOW_FL;
        } else
                (void) chattr_full(fdt, nullptr, FS_NOCOW_FL, FS_NOCOW_FL, nullptr, nullptr,
                                   static_cast<ChattrFlags>(0));
        return 0;
}

int check_pending_signal(CopyFlags copy_flags) {
        if (!(copy_flags & (COPY_SIGINT | COPY_SIGTERM)))
                return 0;
        // A 0 in place of a signal number means that this signal wasn't asked for.
        int r = pop_pending_signal((copy_flags & COPY_SIGINT) ? SIGINT : 0, (copy_flags & COPY_SIGTERM) ? SIGTERM : 0);
        if (r < 0)
                return r;
        // The signal is consumed and becomes -EINTR, the one error on which fd_copy_directory()
        // stops at every level instead of going on with the next entry.
        if (r > 0) {
                log_debug("Got %s, cancelling copy operation.", signal_to_string(r));
                return -EINTR;
        }
        return 0;
}

// The state shared by every entry of one tree copy.
struct TreeCopy {
        // Device of the top source, compared under COPY_SAME_MOUNT.
        dev_t original_device;
        // An invalid ID, (uid_t) -1 here or (gid_t) -1 below, keeps the source's owner or group.
        uid_t override_uid;
        gid_t override_gid;
        // Looked up by the stat data of an inode, not by path; null denies nothing. The values are
        // DenyType numbers stored as pointers.
        Hashmap *denylist;
        Set *subvolumes;
        copy_progress_path_t progress_path;
        copy_progress_bytes_t progress_bytes;
        void *userdata;
};

DenyType deny_lookup(const TreeCopy &t, const struct stat *st) {
        if (!t.denylist)
                return static_cast<DenyType>(0);
        // An inode that isn't listed gives a null pointer and so 0, which equals neither
        // DENY_INODE nor DENY_CONTENTS.
        return static_cast<DenyType>(PTR_TO_INT(hashmap_get(t.denylist, st)));
}

uid_t owner_uid(const TreeCopy &t, const struct stat *st) {
        return uid_is_valid(t.override_uid) ? t.override_uid : st->st_uid;
}

gid_t owner_gid(const TreeCopy &t, const struct stat *st) {
        // User and group IDs share the invalid value, so the test for user IDs serves here too.
        return uid_is_valid(static_cast<uid_t>(t.override_gid)) ? t.override_gid : st->st_gid;
}

// Whether a node that couldn't be made may be skipped with a notice.
bool graceful_skip(int r, CopyFlags copy_flags) {
        // Typical cases are a device node made without privilege or on a file system that has
        // none. Other errors are reported even with the flag.
        return (copy_flags & COPY_GRACEFUL_WARN) && (ERRNO_IS_PRIVILEGE(r) || ERRNO_IS_NOT_SUPPORTED(r));
}

// Best effort: the times of a copied symlink or node don't decide whether its copy succeeded.
void set_times_nofollow(int dt, const char *to, const struct stat *st) {
        struct timespec ts[2] = {st->st_atim, st->st_mtim};
        (void) utimensat(dt, to, ts, AT_SYMLINK_NOFOLLOW);
}

// Failures fall into two groups. Until the data is in place and closed, an error removes the
// target; an owner or mode that can't be set is only remembered, so the complete copy stays and
// the error is returned at the end. Times and extended attributes are best effort.
int fd_copy_regular(int df, const char *from, const struct stat *st, int dt, const char *to, const TreeCopy &t,
                    CopyFlags copy_flags, HardlinkContext *hlc) {
        // A link shares the inode of the earlier copy, whose data and attributes are in place, so
        // nothing is left to do.
        if (int r = try_hardlink(hlc, st, dt, to); r != 0)
                return r < 0 ? r : 0;

        // The type was decided from stat data taken without following links; O_NOFOLLOW makes the
        // opening fail if the name has become a symlink since.
        int fd = xopenat_full(df, from, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, static_cast<XOpenFlags>(0), 0);
        if (fd < 0)
                return fd;
        OwnedFd fdf{fd};

        // The mode is set exactly below; the umask only narrows the new file meanwhile.
        fd = xopenat_full(dt, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                          (copy_flags & COPY_MAC_CREATE) ? XOPEN_LABEL : static_cast<XOpenFlags>(0),
                          st->st_mode & 07777);
        // O_EXCL turns an existing target into -EEXIST. fd_copy_tree_generic() relies on this to
        // remove the target and try again under COPY_REPLACE, and a merge to keep it.
        if (fd < 0)
                return fd;
        OwnedFd fdt{fd};

        // A copy that fails leaves no file behind: it would pass for a copy.
        if (int r = prepare_nocow(fdf.get(), nullptr, fdt.get(), nullptr, nullptr); r < 0) {
                (void) unlinkat(dt, to, 0);
                return r;
        }

        if (int r = copy_bytes_full(fdf.get(), fdt.get(), UINT64_MAX, copy_flags, nullptr, nullptr, t.progress_bytes,
                                    t.userdata);
            r < 0) {
                (void) unlinkat(dt, to, 0);
                return r;
        }

        int ret = 0;
        // The owner comes before the mode, because a change of owner can clear the set-user-ID and
        // set-group-ID bits, which fchmod() then puts back.
        if (fchown(fdt.get(), owner_uid(t, st), owner_gid(t, st)) < 0)
                ret = -errno;
        if (fchmod(fdt.get(), st->st_mode & 07777) < 0)
                ret = -errno;

        struct timespec ts[2] = {st->st_atim, st->st_mtim};
        (void) futimens(fdt.get(), ts);
        (void) copy_xattr(fdf.get(), nullptr, fdt.get(), nullptr, copy_flags);

        // Asked after the data was read, so that a source deleted during the copy is noticed and
        // its copy withdrawn.
        if (copy_flags & COPY_VERIFY_LINKED) {
                if (int r = fd_verify_linked(fdf.get()); r < 0) {
                        (void) unlinkat(dt, to, 0);
                        return r;
                }
        }

        int q = 0;
        if ((copy_flags & COPY_FSYNC) && fsync(fdt.get()) < 0)
                q = -errno;
        // Closed by hand because close can report a late write error. TAKE_FD() keeps fdt from
        // closing the number again, and an earlier fsync() error has precedence.
        if (int c = close_nointr(TAKE_FD(fdt)); c < 0 && q == 0)
                q = c;
        if (q < 0) {
                (void) unlinkat(dt, to, 0);
                return q;
        }

        // Recorded even when ret holds an error from owner or mode, so that further names of the
        // inode become links to this file.
        record_hardlink(hlc, st, dt, to);
        return ret;
}

// The three texts around the name in the notices about skipped nodes.
struct NameQuote {
        const char *open, *name, *close;
};
// With the name foo the notice reads "Failed to copy symlink 'foo', ignoring"; without a name the
// three texts are empty and the sentence closes up.
NameQuote quote_name(const char *from) {
        if (isempty(from))
                return {"", "", ""};
        return {" '", from, "'"};
}

int fd_copy_symlink(int df, const char *from, const struct stat *st, int dt, const char *to, const TreeCopy &t,
                    CopyFlags copy_flags) {
        OwnedStr target;
        // The target text is copied as it is, neither resolved nor adapted to the new place.
        if (int r = readlinkat_malloc(df, from, target.put()); r < 0)
                return r;

        if (copy_flags & COPY_MAC_CREATE) {
                // Prepares the label for the node about to be created. label_ops_post() has to
                // follow whether or not the creation worked, and is told the outcome.
                if (int r = label_ops_pre(dt, to, S_IFLNK); r < 0)
                        return r;
        }
        // The error is saved at once, since the call that follows may change errno.
        int r = symlinkat(target.get(), dt, to) < 0 ? -errno : 0;
        if (copy_flags & COPY_MAC_CREATE)
                (void) label_ops_post(dt, to, r >= 0);
        if (r < 0) {
                // Returning 0 here makes a skipped link look like success to the directory above,
                // which goes on with its next entry.
                if (graceful_skip(r, copy_flags)) {
                        NameQuote q = quote_name(from);
                        log_notice_errno(r, "Failed to copy symlink%s%s%s, ignoring: %m", q.open, q.name, q.close);
                        return 0;
                }
                return r;
        }

        r = 0;
        // AT_SYMLINK_NOFOLLOW keeps the change on the link itself. A symlink has no mode to
        // restore on Linux, so unlike files and nodes there is no chmod.
        if (fchownat(dt, to, owner_uid(t, st), owner_gid(t, st), AT_SYMLINK_NOFOLLOW) < 0)
                r = -errno;
        (void) copy_xattr(df, from, dt, to, copy_flags);
        set_times_nofollow(dt, to, st);
        return r;
}

// FIFOs, device and socket nodes.
int fd_copy_node(int /*df*/, const char *from, const struct stat *st, int dt, const char *to, const TreeCopy &t,
                 CopyFlags copy_flags, HardlinkContext *hlc) {
        // Nodes can have several names as well, so the store is asked before a new one is made.
        if (int r = try_hardlink(hlc, st, dt, to); r != 0)
                return r < 0 ? r : 0;

        bool fifo = S_ISFIFO(st->st_mode);
        if (copy_flags & COPY_MAC_CREATE) {
                if (int r = label_ops_pre(dt, to, st->st_mode & S_IFMT); r < 0)
                        return r;
        }
        // mkfifoat() wants the permission bits alone, while mknodat() reads the node type from the
        // mode and, for devices, the device number from st_rdev. The umask narrows the mode in
        // both cases.
        int r = fifo ? mkfifoat(dt, to, st->st_mode & 07777) : mknodat(dt, to, st->st_mode, st->st_rdev);
        r = r < 0 ? -errno : 0;
        if (copy_flags & COPY_MAC_CREATE)
                (void) label_ops_post(dt, to, r >= 0);
        if (r < 0) {
                if (graceful_skip(r, copy_flags)) {
                        NameQuote q = quote_name(from);
                        if (fifo)
                                log_notice_errno(r, "Failed to copy fifo%s%s%s, ignoring: %m", q.open, q.name, q.close);
                        else
                                log_notice_errno(r, "Failed to copy node%s%s%s, ignoring: %m", q.open, q.name, q.close);
                        // A skipped node isn't recorded in the store either, so another name of
                        // the same inode is tried afresh.
                        return 0;
                }
                return r;
        }

        r = 0;
        if (fchownat(dt, to, owner_uid(t, st), owner_gid(t, st), AT_SYMLINK_NOFOLLOW) < 0)
                r = -errno;
        // Sets the exact mode, undoing both the umask and what the change of owner may have
        // cleared. Nodes are of no symlink type, so following the name is no concern here.
        if (fchmodat(dt, to, st->st_mode & 07777, 0) < 0)
                r = -errno;
        set_times_nofollow(dt, to, st);
        record_hardlink(hlc, st, dt, to);
        return r;
}

// Declared ahead because the recursion runs through both functions: a directory hands its entries
// to this one, which hands directories back.
int fd_copy_tree_generic(int df, const char *from, const struct stat *st, int dt, const char *to, unsigned depth,
                         const TreeCopy &t, CopyFlags copy_flags, HardlinkContext *hlc, const char *display_path);

int fd_copy_directory(int df, const char *from, const struct stat *st, int dt, const char *to, unsigned depth,
                      const TreeCopy &t, CopyFlags copy_flags, HardlinkContext *hlc, const char *display_path) {
        // The top has depth 0, so directories at depths 0 to 1023 are copied and one at 1024
        // fails. The level above remembers that error and goes on with its other entries.
        if (depth >= COPY_DEPTH_MAX)
                return -ENAMETOOLONG;

        int fd = xopenat_full(df, from, O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, static_cast<XOpenFlags>(0), 0);
        if (fd < 0)
                return fd;
        OwnedFd fdf{fd};

        // The top of a copy with COPY_HARDLINKS owns the store; it goes away with this step.
        HardlinkContext own_hlc;
        // True only while own_hlc is complete and has to be destroyed; the guard covers every
        // early return below.
        bool own = false;
        ScopeGuard drop_store{[&] {
                if (own)
                        hardlink_context_destroy(&own_hlc);
        }};
        // Only the top is called with a null hlc. Deeper levels get its pointer, so one store
        // serves the whole tree and links across directories are kept.
        if (!hlc && (copy_flags & COPY_HARDLINKS)) {
                if (dt == AT_FDCWD)
                        own_hlc.parent_fd = AT_FDCWD;
                else if (dt < 0)
                        return -EBADF;
                else {
                        // A duplicate, because hardlink_context_destroy() closes parent_fd while
                        // dt remains the caller's. The 3 keeps the new number off the standard
                        // streams.
                        own_hlc.parent_fd = fcntl(dt, F_DUPFD_CLOEXEC, 3);
                        if (own_hlc.parent_fd < 0)
                                return -errno;
                }
                // Only a name below to is chosen here. The store is made by record_hardlink(),
                // after to exists.
                int r = tempfn_random_child(to, "hardlink", &own_hlc.subdir);
                if (r < 0) {
                        // own is still false, so the guard doesn't act and the duplicate has to be
                        // closed here.
                        if (own_hlc.parent_fd >= 0)
                                own_hlc.parent_fd = safe_close(own_hlc.parent_fd);
                        return r;
                }
                own = true;
                hlc = &own_hlc;
        }

        // The stream takes the descriptor over from fdf; from here on it is reached through
        // dirfd().
        OwnedDir d{take_fdopendir(fdf)};
        if (!d)
                return -errno;

        // Three outcomes matter: -ENOENT for no target, a positive value for an empty directory, 0
        // for a filled one.
        int empty = dir_is_empty_at(dt, to, false);
        if (empty < 0 && empty != -ENOENT)
                return empty;
        bool exists = empty >= 0;
        // A filled directory is accepted only with COPY_MERGE, an empty one with either flag;
        // without them any existing target fails before something is changed.
        if (exists && !(copy_flags & COPY_MERGE) && !(empty > 0 && (copy_flags & COPY_MERGE_EMPTY)))
                return -EEXIST;

        // A target found missing is created with O_EXCL, so one that has appeared since the check
        // is an error and not a silent merge.
        int open_flags = exists ? O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY
                                : O_CREAT | O_EXCL | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
        XOpenFlags xflags = static_cast<XOpenFlags>(0);
        if (copy_flags & COPY_MAC_CREATE)
                xflags |= XOPEN_LABEL;
        if (t.subvolumes && set_contains(t.subvolumes, st))
                xflags |= XOPEN_SUBVOLUME;
        // The lock is taken as part of opening, before the first entry is written, so a new
        // directory isn't filled unlocked.
        fd = xopenat_lock_full(dt, to, open_flags, xflags, st->st_mode & 07777,
                               (copy_flags & COPY_LOCK_BSD) ? LOCK_TYPE_BSD : LOCK_TYPE_NONE, LOCK_EX);
        if (fd < 0)
                return fd;
        OwnedFd fdt{fd};

        struct stat dt_st;
        // Noted before the copy, since adding entries changes the directory's own modification
        // time.
        if (exists && (copy_flags & COPY_RESTORE_DIRECTORY_TIMESTAMPS) && fstat(fdt.get(), &dt_st) < 0)
                return -errno;

        int ret = 0;
        // The directory itself is still created and gets its attributes, but stays empty.
        if (deny_lookup(t, st) == DENY_CONTENTS)
                log_debug("%s is in the denylist, not recursing", isempty(from) ? "file to copy" : from);
        else {
                DirEntries entries{d.get()};
                for (struct dirent *de : entries) {
                        // Asked before each entry, so a signal takes effect between files; entries
                        // copied so far are left in place.
                        if (int r = check_pending_signal(copy_flags); r < 0)
                                return r;

                        struct stat buf;
                        if (fstatat(dirfd(d.get()), de->d_name, &buf, AT_SYMLINK_NOFOLLOW) < 0) {
                                // One bad entry doesn't stop the rest. ret keeps the last error
                                // met, so the caller learns that the copy is incomplete.
                                ret = -errno;
                                continue;
                        }

                        OwnedStr child_display;
                        if (t.progress_path) {
                                // The top passes a null display_path, so its entries are shown as
                                // "a" and theirs as "a/b", relative to the tree copied.
                                child_display.reset(display_path ? path_join(display_path, de->d_name)
                                                                 : strdup(de->d_name));
                                if (!child_display)
                                        return -ENOMEM;
                                // A negative answer ends this directory. The level above treats it
                                // like any failed entry and goes on, unless it is -EINTR.
                                if (int r = t.progress_path(child_display.get(), &buf, t.userdata); r < 0)
                                        return r;
                        }

                        if (deny_lookup(t, &buf) == DENY_INODE) {
                                log_debug("%s%s%s is in the denylist, ignoring", from ?: "", isempty(from) ? "" : "/",
                                          de->d_name);
                                continue;
                        }

                        if (S_ISDIR(buf.st_mode) && (copy_flags & COPY_SAME_MOUNT)) {
                                // The device number catches other file systems cheaply. A bind
                                // mount of the same file system has the same number, so the mount
                                // point test is needed as well.
                                if (buf.st_dev != t.original_device)
                                        continue;
                                int m = fd_is_mount_point(dirfd(d.get()), de->d_name, 0);
                                if (m < 0)
                                        return m;
                                if (m > 0)
                                        continue;
                        }

                        // The lock flag is dropped for entries. With it a subdirectory would
                        // return its open descriptor, and the result is only checked for errors
                        // here, so the descriptor would be lost.
                        int q = fd_copy_tree_generic(dirfd(d.get()), de->d_name, &buf, fdt.get(), de->d_name, depth + 1,
                                                     t, copy_flags & ~COPY_LOCK_BSD, hlc, child_display.get());
                        if (q == -EINTR)
                                return q;
                        // In a merge an entry that exists in the target is kept as it is. With
                        // COPY_REPLACE the replacing has been tried by then, so this is reached
                        // only if it could not be done.
                        if (q == -EEXIST && (copy_flags & COPY_MERGE))
                                q = 0;
                        if (q < 0)
                                ret = q;
                }
                if (entries.error() < 0)
                        return entries.error();
        }

        // The store lives in the top directory: take it away before that directory's times are set.
        if (own) {
                // Clearing own afterwards keeps the guard from destroying the store a second time.
                hardlink_context_destroy(&own_hlc);
                own = false;
        }

        // Only a new directory takes owner, mode and extended attributes from the source; a merged
        // one keeps its own. This comes after the entries, because creating them would update the
        // times again and a mode without write permission could block them.
        if (!exists) {
                if (fchown(fdt.get(), owner_uid(t, st), owner_gid(t, st)) < 0)
                        ret = -errno;
                if (fchmod(fdt.get(), st->st_mode & 07777) < 0)
                        ret = -errno;
                (void) copy_xattr(dirfd(d.get()), nullptr, fdt.get(), nullptr, copy_flags);
                struct timespec ts[2] = {st->st_atim, st->st_mtim};
                (void) futimens(fdt.get(), ts);
        } else if (copy_flags & COPY_RESTORE_DIRECTORY_TIMESTAMPS) {
                struct timespec ts[2] = {dt_st.st_atim, dt_st.st_mtim};
                (void) futimens(fdt.get(), ts);
        }

        // For a directory only COPY_FSYNC_FULL asks for this; COPY_FSYNC alone covers the regular
        // files.
        if ((copy_flags & COPY_FSYNC_FULL) && fsync(fdt.get()) < 0)
                return -errno;

        if (ret < 0)
                return ret;
        // The descriptor returned carries the lock, and the caller has to keep it open for as long
        // as it wants the lock. On the error returns fdt closes and the lock goes with it.
        return (copy_flags & COPY_LOCK_BSD) ? TAKE_FD(fdt) : 0;
}

int fd_copy_leaf(int df, const char *from, const struct stat *st, int dt, const char *to, const TreeCopy &t,
                 CopyFlags copy_flags, HardlinkContext *hlc) {
        if (S_ISREG(st->st_mode))
                return fd_copy_regular(df, from, st, dt, to, t, copy_flags, hlc);
        if (S_ISLNK(st->st_mode))
                return fd_copy_symlink(df, from, st, dt, to, t, copy_flags);
        if (S_ISFIFO(st->st_mode) || S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode) || S_ISSOCK(st->st_mode))
                return fd_copy_node(df, from, st, dt, to, t, copy_flags, hlc);
        // Any type without a way to copy it is refused, which inside a directory counts as one
        // failed entry.
        return -EOPNOTSUPP;
}

int fd_copy_tree_generic(int df, const char *from, const struct stat *st, int dt, const char *to, unsigned depth,
                         const TreeCopy &t, CopyFlags copy_flags, HardlinkContext *hlc, const char *display_path) {
        // Directories branch off before the denylist is read, because fd_copy_directory() looks
        // them up itself.
        if (S_ISDIR(st->st_mode))
                return fd_copy_directory(df, from, st, dt, to, depth, t, copy_flags, hlc, display_path);

        DenyType deny = deny_lookup(t, st);
        if (deny == DENY_INODE) {
                log_debug("%s is in the denylist, ignoring", isempty(from) ? "file to copy" : from);
                return 0;
        }
        // Only a message: the file is copied all the same, since DENY_CONTENTS speaks of
        // directories.
        if (deny == DENY_CONTENTS)
                log_debug("%s is configured to have its contents excluded, but is not a directory",
                          isempty(from) ? "file to copy" : from);

        int r = fd_copy_leaf(df, from, st, dt, to, t, copy_flags, hlc);
        // The target is removed only once the copy has run into it. An existing file thus survives
        // when the source can't even be opened.
        if (r != -EEXIST || !(copy_flags & COPY_REPLACE))
                return r;
        // Without AT_REMOVEDIR a directory in the way is not removed, and the caller gets the
        // original -EEXIST.
        if (unlinkat(dt, to, 0) < 0)
                return -EEXIST;
        // Tried once more and no further: if another file took the name meanwhile, -EEXIST is the
        // result.
        return fd_copy_leaf(df, from, st, dt, to, t, copy_flags, hlc);
}

int fstatat_source(int fdf, const char *from, struct stat *ret) {
        // A null or empty from means the object open at fdf, which fstatat() examines when given
        // an empty string with AT_EMPTY_PATH.
        if (fstatat(fdf, from ?: "", ret, AT_SYMLINK_NOFOLLOW | (isempty(from) ? AT_EMPTY_PATH : 0)) < 0)
                return -errno;
        return 0;
}

} // namespace

int copy_times(int fdf, int fdt, CopyFlags copy_flags) {
        assert_se(fdf >= 0);
        assert_se(fdt >= 0);

        struct stat st;
        if (fstat(fdf, &st) < 0)
                return -errno;
        struct timespec ts[2] = {st.st_atim, st.st_mtim};
        if (futimens(fdt, ts) < 0)
                return -errno;

        // The creation time is extra: a source that doesn't report one, or a target that can't
        // store it, leaves the result at 0.
        if (copy_flags & COPY_CRTIME) {
                usec_t crtime;
                if (fd_getcrtime_at(fdf, nullptr, 0, &crtime) >= 0)
                        (void) fd_setcrtime(fdt, crtime);
        }
        return 0;
}

int copy_access(int fdf, int fdt) {
        assert_se(fdf >= 0);
        assert_se(fdt >= 0);

        struct stat st;
        if (fstat(fdf, &st) < 0)
                return -errno;
        // st_mode also holds the file type, which the mask strips: 0100644 becomes 0644.
        if (fchmod(fdt, st.st_mode & 07777) < 0)
                return -errno;
        return 0;
}

int copy_rights_with_fallback(int fdf, int fdt, const char *patht) {
        assert_se(fdf >= 0);
        assert_se(fdt >= 0);

        struct stat st;
        if (fstat(fdf, &st) < 0)
                return -errno;
        // patht serves the helper as another way to the same file as fdt. Its positive results are
        // folded into 0.
        int r = fchmod_and_chown_with_fallback(fdt, patht, st.st_mode & 07777, st.st_uid, st.st_gid);
        return r < 0 ? r : 0;
}

int copy_xattr(int df, const char *from, int dt, const char *to, CopyFlags copy_flags) {
        OwnedStr names;
        if (int r = listxattr_at_malloc(df, from, 0, names.put()); r < 0)
                return r;

        int ret = 0;
        for (const char *p : nulstr_range(names.get())) {
                // Without COPY_ALL_XATTRS only the "user." namespace is copied, leaving out
                // attributes such as security labels.
                if (!(copy_flags & COPY_ALL_XATTRS) && !startswith(p, "user."))
                        continue;

                OwnedStr value;
                int n = getxattr_at_malloc(df, from, p, 0, value.put());
                if (n == -ENODATA)
                        continue; // vanished meanwhile
                // An attribute that can't be read ends the copy, while one that can't be set is
                // only remembered below and the others are still tried.
                if (n < 0)
                        return n;

                // Values are binary and may contain zero bytes, so the length read is passed on.
                if (int r = xsetxattr(dt, to, p, value.get(), static_cast<size_t>(n), 0); r < 0)
                        ret = r;
        }
        return ret;
}

int copy_file_fd_at_full(int dir_fdf, const char *from, int fdt, CopyFlags copy_flags, copy_progress_bytes_t progress,
                         void *userdata) {
        assert_se(dir_fdf >= 0 || dir_fdf == AT_FDCWD);
        assert_se(fdt >= 0);
        // The result is 0 or an error, so there would be no way to hand back a locked descriptor;
        // fdt is the caller's in any case.
        assert_se(!FLAGS_SET(copy_flags, COPY_LOCK_BSD));

        int fd = xopenat_full(dir_fdf, from, O_RDONLY | O_CLOEXEC | O_NOCTTY, static_cast<XOpenFlags>(0), 0);
        if (fd < 0)
                return fd;
        OwnedFd fdf{fd};

        // Refuses directories, devices and pipes before any data is moved.
        if (int r = fd_verify_regular(fdf.get()); r < 0)
                return r;

        struct stat st;
        // Describes the target, whose type decides below whether times and extended attributes are
        // copied.
        if (fstat(fdt, &st) < 0)
                return -errno;

        if (int r = copy_bytes_full(fdf.get(), fdt, UINT64_MAX, copy_flags, nullptr, nullptr, progress, userdata);
            r < 0)
                return r;

        // Devices and pipes keep their own attributes.
        if (S_ISREG(st.st_mode)) {
                (void) copy_times(fdf.get(), fdt, copy_flags);
                (void) copy_xattr(fdf.get(), nullptr, fdt, nullptr, copy_flags);
        }

        if (copy_flags & COPY_VERIFY_LINKED) {
                if (int r = fd_verify_linked(fdf.get()); r < 0)
                        return r;
        }

        // The full variant takes in more than the file's own data and is used instead of the plain
        // fsync(), not in addition to it.
        if (copy_flags & COPY_FSYNC_FULL) {
                if (int r = fsync_full(fdt); r < 0)
                        return r;
        } else if ((copy_flags & COPY_FSYNC) && fsync(fdt) < 0)
                return -errno;
        return 0;
}

// Opens the target of a file copy; a file this call creates gets exactly mode, whatever the umask.
static int open_copy_target(int dir_fdt, const char *to, int open_flags, XOpenFlags xflags, mode_t mode,
                            CopyFlags copy_flags) {
        LockType lt = (copy_flags & COPY_LOCK_BSD) ? LOCK_TYPE_BSD : LOCK_TYPE_NONE;
        int flags = open_flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY;

        // O_EXCL is tried first even if the caller didn't ask for it, since its success proves
        // that this call made the file, so that setting its mode, or removing it, touches no file
        // of someone else.
        int fd = xopenat_lock_full(dir_fdt, to, flags | O_EXCL, xflags, mode, lt, LOCK_EX);
        // An existing file is acceptable unless the caller set O_EXCL. It is opened by the second
        // call and keeps its mode.
        if (fd == -EEXIST && !(open_flags & O_EXCL))
                return xopenat_lock_full(dir_fdt, to, flags, xflags, mode, lt, LOCK_EX);
        if (fd < 0)
                return fd;
        OwnedFd owned{fd};
        // With mode 0666 and umask 022 the file is created as 0644, and this makes it 0666.
        if (fchmod(fd, mode) < 0) {
                int r = -errno;
                (void) unlinkat(dir_fdt, to, 0);
                return r;
        }
        return TAKE_FD(owned);
}

int copy_file_at_full(int dir_fdf, const char *from, int dir_fdt, const char *to, int open_flags, mode_t mode,
                      unsigned chattr_flags, unsigned chattr_mask, CopyFlags copy_flags, copy_progress_bytes_t progress,
                      void *userdata) {
        assert_se(dir_fdf >= 0 || dir_fdf == AT_FDCWD);
        assert_se(dir_fdt >= 0 || dir_fdt == AT_FDCWD);
        assert_se(to);

        int fd = xopenat_full(dir_fdf, from, O_RDONLY | O_CLOEXEC | O_NOCTTY, static_cast<XOpenFlags>(0), 0);
        if (fd < 0)
                return fd;
        OwnedFd fdf{fd};

        struct stat st;
        if (fstat(fdf.get(), &st) < 0)
                return -errno;
        // Checked before the target is opened, so a source of the wrong type leaves no new file
        // and doesn't truncate an old one.
        if (int r = stat_verify_regular(&st); r < 0)
                return r;

        // A mode of -1 asks for the source's own; the type bits are cut off next, so 0100755
        // becomes 0755.
        if (mode == static_cast<mode_t>(-1))
                mode = st.st_mode;
        mode &= 07777;

        fd = open_copy_target(dir_fdt, to, open_flags,
                              (copy_flags & COPY_MAC_CREATE) ? XOPEN_LABEL : static_cast<XOpenFlags>(0), mode,
                              copy_flags);
        if (fd < 0)
                return fd;
        OwnedFd fdt{fd};

        // With O_EXCL the target is a regular file this call has just made. Otherwise an existing
        // device or pipe may have been opened and has to be refused.
        if (!(open_flags & O_EXCL)) {
                if (int r = fd_verify_regular(fdt.get()); r < 0)
                        return r;
        }

        // Changes only this function's copies of mask and flags, which the next step applies.
        if (int r = prepare_nocow(fdf.get(), nullptr, fdt.get(), &chattr_mask, &chattr_flags); r < 0)
                return r;

        if (chattr_mask != 0)
                (void) chattr_full(fdt.get(), nullptr, chattr_flags, chattr_mask & CHATTR_EARLY_FL, nullptr, nullptr,
                                   static_cast<ChattrFlags>(0));

        // From here on a file this call certainly created goes away again on failure.
        ScopeGuard remove_target{[&] {
                if (open_flags & O_EXCL)
                        (void) unlinkat(dir_fdt, to, 0);
        }};

        // The lock was taken when the target was opened, so its flag is not for the byte copy.
        if (int r = copy_bytes_full(fdf.get(), fdt.get(), UINT64_MAX, copy_flags & ~COPY_LOCK_BSD, nullptr, nullptr,
                                    progress, userdata);
            r < 0)
                return r;

        (void) copy_times(fdf.get(), fdt.get(), copy_flags);
        (void) copy_xattr(fdf.get(), nullptr, fdt.get(), nullptr, copy_flags);
        if (copy_flags & COPY_VERIFY_LINKED) {
                if (int r = fd_verify_linked(fdf.get()); r < 0)
                        return r;
        }

        if (copy_flags & COPY_NOCOW_AFTER) {
                chattr_flags |= FS_NOCOW_FL;
                chattr_mask |= FS_NOCOW_FL;
        }
        // The remaining attributes come last, since one like the immutable flag would block the
        // changes of times and extended attributes made above.
        if (chattr_mask & ~CHATTR_EARLY_FL)
                (void) chattr_full(fdt.get(), nullptr, chattr_flags, chattr_mask & ~CHATTR_EARLY_FL, nullptr, nullptr,
                                   static_cast<ChattrFlags>(0));

        if ((copy_flags & (COPY_FSYNC | COPY_FSYNC_FULL)) && fsync(fdt.get()) < 0)
                return -errno;

        // Closing by hand lets a late write error remove the target. With COPY_LOCK_BSD the
        // descriptor has to stay open, as the lock lives with it.
        if (!(copy_flags & COPY_LOCK_BSD)) {
                if (int r = close_nointr(TAKE_FD(fdt)); r < 0)
                        return r;
        }

        // Syncing a file doesn't cover its name in the directory, so the parent is synced
        // separately.
        if (copy_flags & COPY_FSYNC_FULL) {
                if (int r = fsync_parent_at(dir_fdt, to); r < 0)
                        return r;
        }

        // Nothing can fail from here on, so the target is allowed to stay.
        remove_target.disarm();
        return (copy_flags & COPY_LOCK_BSD) ? TAKE_FD(fdt) : 0;
}

int copy_file_atomic_at_full(int dir_fdf, const char *from, int dir_fdt, const char *to, mode_t mode,
                             unsigned chattr_flags, unsigned chattr_mask, CopyFlags copy_flags,
                             copy_progress_bytes_t progress, void *userdata) {
        assert_se(to);
        assert_se(!FLAGS_SET(copy_flags, COPY_LOCK_BSD));

        // The label is prepared for to, the final name, because the temporary file becomes that
        // file.
        if (copy_flags & COPY_MAC_CREATE) {
                if (int r = label_ops_pre(dir_fdt, to, S_IFREG); r < 0)
                        return r;
        }
        OwnedStr tmp;
        // tmp stays null when the file has no name, and otherwise receives the temporary one. Both
        // the guard and link_tmpfile_at() go by that.
        int fd = open_tmpfile_linkable_at(dir_fdt, to, O_WRONLY | O_CLOEXEC, tmp.put());
        if (copy_flags & COPY_MAC_CREATE)
                (void) label_ops_post(fd >= 0 ? fd : dir_fdt, fd >= 0 ? nullptr : to, fd >= 0);
        if (fd < 0)
                return fd;
        OwnedFd fdt{fd};

        // A temporary name goes away on failure; an unnamed file vanishes with its descriptor.
        ScopeGuard remove_tmp{[&] {
                if (tmp)
                        (void) unlinkat(dir_fdt, tmp.get(), 0);
        }};

        // The source isn't open yet at this point, so it is named by directory and path;
        // copy_file_fd_at_full() opens it.
        if (int r = prepare_nocow(dir_fdf, from, fdt.get(), &chattr_mask, &chattr_flags); r < 0)
                return r;
        if (chattr_mask != 0)
                (void) chattr_full(fdt.get(), nullptr, chattr_flags, chattr_mask & CHATTR_EARLY_FL, nullptr, nullptr,
                                   static_cast<ChattrFlags>(0));

        if (int r = copy_file_fd_at_full(dir_fdf, from, fdt.get(), copy_flags, progress, userdata); r < 0)
                return r;

        // Set before linking, so the target name doesn't appear with another mode first.
        if (fchmod(fdt.get(), mode & 07777) < 0)
                return -errno;
        // The mode was changed after the sync inside copy_file_fd_at_full(), so another one is
        // needed to cover it.
        if ((copy_flags & (COPY_FSYNC | COPY_FSYNC_FULL)) && fsync(fdt.get()) < 0)
                return -errno;

        // The target name appears here in one step, with data and mode complete. Without
        // COPY_REPLACE an existing target makes this fail and remains untouched.
        if (int r = link_tmpfile_at(fdt.get(), dir_fdt, tmp.get(), to,
                                    (copy_flags & COPY_REPLACE) ? LINK_TMPFILE_OVERWRITE
                                                                : static_cast<LinkTmpfileFlags>(0));
            r < 0)
                return r;
        // The temporary name is gone after the link step, so there is nothing left for this guard
        // to remove.
        remove_tmp.disarm();

        // Now linked: a failure removes the target itself.
        ScopeGuard remove_target{[&] { (void) unlinkat(dir_fdt, to, 0); }};

        if (copy_flags & COPY_NOCOW_AFTER) {
                chattr_flags |= FS_NOCOW_FL;
                chattr_mask |= FS_NOCOW_FL;
        }
        // Applied after linking, since an immutable file could be neither linked nor renamed.
        if (chattr_mask & ~CHATTR_EARLY_FL)
                (void) chattr_full(fdt.get(), nullptr, chattr_flags, chattr_mask & ~CHATTR_EARLY_FL, nullptr, nullptr,
                                   static_cast<ChattrFlags>(0));

        // A close error still counts as failure and removes the new target through the guard.
        if (int r = close_nointr(TAKE_FD(fdt)); r < 0)
                return r;
        if (copy_flags & COPY_FSYNC_FULL) {
                if (int r = fsync_parent_at(dir_fdt, to); r < 0)
                        return r;
        }

        remove_target.disarm();
        return 0;
}

int copy_tree_at_full(int fdf, const char *from, int fdt, const char *to, uid_t override_uid, gid_t override_gid,
                      CopyFlags copy_flags, Hashmap *denylist, Set *subvolumes, copy_progress_path_t progress_path,
                      copy_progress_bytes_t progress_bytes, void *userdata) {
        assert_se(to);
        // A locked directory would be returned as a descriptor, but this function reports only 0
        // or an error.
        assert_se(!FLAGS_SET(copy_flags, COPY_LOCK_BSD));

        struct stat st;
        if (int r = fstatat_source(fdf, from, &st); r < 0)
                return r;

        TreeCopy t = {st.st_dev,  override_uid,  override_gid,   denylist,
                      subvolumes, progress_path, progress_bytes, userdata};
        // Starts at depth 0 without a store or display path; the null store is what lets a top
        // directory create its own.
        if (int r = fd_copy_tree_generic(fdf, from, &st, fdt, to, 0, t, copy_flags, nullptr, nullptr); r < 0)
                return r;

        // A failed or partial copy has returned above and isn't synced. For a source that isn't a
        // directory COPY_SYNCFS falls back to syncing the parent, like COPY_FSYNC_FULL.
        if (S_ISDIR(st.st_mode) && (copy_flags & COPY_SYNCFS))
                return syncfs_path(fdt, to);
        if (copy_flags & (COPY_FSYNC_FULL | COPY_SYNCFS))
                return fsync_parent_at(fdt, to);
        return 0;
}

int copy_directory_at_full(int dir_fdf, const char *from, int dir_fdt, const char *to, CopyFlags copy_flags,
                           copy_progress_path_t progress_path, copy_progress_bytes_t progress_bytes, void *userdata) {
        assert_se(dir_fdf >= 0 || dir_fdf == AT_FDCWD);
        assert_se(dir_fdt >= 0 || dir_fdt == AT_FDCWD);
        assert_se(to);

        struct stat st;
        if (int r = fstatat_source(dir_fdf, from, &st); r < 0)
                return r;
        // The call below goes straight to fd_copy_directory(), past the choice by type, so the
        // type has to be settled here.
        if (int r = stat_verify_directory(&st); r < 0)
                return r;

        // Both IDs are invalid, so owners come from the source, and there is neither a denylist
        // nor a set of subvolumes.
        TreeCopy t = {st.st_dev, static_cast<uid_t>(-1), static_cast<gid_t>(-1), nullptr,
                      nullptr,   progress_path,          progress_bytes,         userdata};
        int fd = fd_copy_directory(dir_fdf, from, &st, dir_fdt, to, 0, t, copy_flags, nullptr, nullptr);
        if (fd < 0)
                return fd;
        // 0 is success without a lock and not descriptor 0; only a positive value is a descriptor
        // to own. If a sync below fails, it is closed and the lock released.
        OwnedFd locked{fd > 0 ? fd : -EBADF};

        // Syncing the whole file system includes the parent directory's entry, so the narrower
        // sync is only the alternative.
        if (copy_flags & COPY_SYNCFS) {
                if (int r = syncfs_path(dir_fdt, to); r < 0)
                        return r;
        } else if (copy_flags & COPY_FSYNC_FULL) {
                if (int r = fsync_parent_at(dir_fdt, to); r < 0)
                        return r;
        }

        return locked ? TAKE_FD(locked) : 0;
}
