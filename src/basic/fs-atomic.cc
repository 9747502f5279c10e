// Creating, opening, linking and renaming so that other processes never see a half-made state.
#include "fs-atomic.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "btrfs-util.h"
#include "chattr-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "label.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "string-util.h"
#include "fs-util.h"
#include "io-util.h"
#include "random-util.h"
#include "stat-util.h"
#include "tmpfile-util.h"

#include <algorithm>
#include <memory>

// Opens path like openat() and also tells whether this very call created the file. Returns the
// descriptor or -errno; *ret_newly_created is optional and written only on success.
int openat_report_new(int dir_fd, const char *path, int flags, mode_t mode, bool *ret_newly_created) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(path);

        // Here one call settles it: with O_EXCL a success means the file is new, and without
        // O_CREAT nothing can be created.
        if (!(flags & O_CREAT) || (flags & O_EXCL)) {
                int fd = openat(dir_fd, path, flags, mode);
                if (fd < 0)
                        return -errno;
                if (ret_newly_created)
                        *ret_newly_created = flags & O_CREAT;
                return fd_move_above_stdio(fd);
        }

        // A plain O_CREAT can't say whether it created: open first, create exclusively only when
        // missing, and start over when someone else created it in between.
        for (int attempt = 0; attempt < 7; attempt++) {
                int fd = openat(dir_fd, path, flags & ~O_CREAT, mode);
                if (fd >= 0) {
                        if (ret_newly_created)
                                *ret_newly_created = false;
                        return fd_move_above_stdio(fd);
                }
                if (errno != ENOENT)
                        return -errno;

                // O_EXCL turns a lost race into EEXIST; without it a file made by someone else
                // would be reported as new.
                fd = openat(dir_fd, path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
                if (fd >= 0) {
                        if (ret_newly_created)
                                *ret_newly_created = true;
                        return fd_move_above_stdio(fd);
                }
                // EEXIST usually means the name appeared since the first open, so go round again.
                // A dangling symlink gives ENOENT above and EEXIST here on each round, which is
                // why the rounds are limited.
                if (errno != EEXIST)
                        return -errno;
        }
        return -EEXIST;
}

// Opens path, creating it if asked, with additions openat() lacks: directories and subvolumes,
// labels and the no-copy-on-write attribute. Returns the descriptor or -errno. Once the object
// exists, a failing later step removes it again if this call made it.
int xopenat_full(int dir_fd, const char *path, int open_flags, XOpenFlags xopen_flags, mode_t mode) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);

        // An empty or NULL path means dir_fd itself, opened anew with other flags. Exclusive
        // creation makes no sense for it and is a caller's error.
        if (isempty(path)) {
                assert_message_se(!FLAGS_SET(open_flags, O_CREAT | O_EXCL), "!FLAGS_SET(open_flags, O_CREAT|O_EXCL)");
                // dir_fd exists, so a plain O_CREAT is satisfied; fd_reopen() refuses it.
                return fd_reopen(dir_fd, open_flags & ~(O_NOFOLLOW | O_CREAT));
        }

        bool label = (open_flags & O_CREAT) && (xopen_flags & XOPEN_LABEL);
        if (label) {
                // Has to come before the creation, and needs the type of the object that is about
                // to be made.
                int r = label_ops_pre(dir_fd, path, FLAGS_SET(open_flags, O_DIRECTORY) ? S_IFDIR : S_IFREG);
                if (r < 0)
                        return r;
        }

        // openat() can't create directories.
        bool made_dir = false;
        if (FLAGS_SET(open_flags, O_CREAT | O_DIRECTORY)) {
                int r;
                if (xopen_flags & XOPEN_SUBVOLUME)
                        r = btrfs_subvol_make_fallback(dir_fd, path, mode);
                else
                        r = mkdirat(dir_fd, path, mode) < 0 ? -errno : 0;
                // An existing name is fine unless O_EXCL was given. Whether it really is a
                // directory is found out by the open below, which still carries O_DIRECTORY.
                if (r == -EEXIST) {
                        if (open_flags & O_EXCL)
                                return -EEXIST;
                } else if (r < 0)
                        return r;
                else
                        made_dir = true;
                // The creating is done. If O_CREAT and O_EXCL stayed set, the open below would
                // fail on the directory just made.
                open_flags &= ~(O_CREAT | O_EXCL);
        }

        bool made_file = false;
        int r = openat_report_new(dir_fd, path, open_flags, mode, &made_file);
        // At most one of the two is true, because O_CREAT is cleared before the open whenever a
        // directory was asked for.
        bool created = made_dir || made_file;
        // Only what this call made is taken back; existing objects are never removed.
        ScopeGuard remove_made{[&] {
                if (made_dir)
                        (void) unlinkat(dir_fd, path, AT_REMOVEDIR);
                else if (made_file)
                        (void) unlinkat(dir_fd, path, 0);
        }};

        // There is no descriptor, so the label step gets the path. Its result is dropped so that
        // the caller sees the error of the open.
        if (r < 0) {
                if (label)
                        (void) label_ops_post(dir_fd, path, created);
                return r;
        }
        OwnedFd fd{r};

        if (label) {
                r = label_ops_post(fd.get(), nullptr, created);
                if (r < 0)
                        return r;
        }

        // Applies to existing files as well as new ones. A file system without this attribute is
        // no failure; any other error undoes the creation.
        if (xopen_flags & XOPEN_NOCOW) {
                r = chattr_full(fd.get(), nullptr, FS_NOCOW_FL, FS_NOCOW_FL, nullptr, nullptr,
                                static_cast<ChattrFlags>(0));
                if (r < 0 && !ERRNO_IS_NOT_SUPPORTED(r))
                        return r;
        }

        // Must come after the last step that can fail and before returning, or the guard would
        // delete the object handed to the caller.
        remove_made.disarm();
        return TAKE_FD(fd);
}

// Opens the directory that holds path: "a" for "a/b", and "." for a bare "b", which is dir_fd
// itself. Returns the descriptor or -errno.
int open_parent_at(int dir_fd, const char *path, int open_flags, mode_t mode) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(path);

        OwnedStr parent;
        const char *p;
        int r = path_extract_directory(path, parent.put());
        if (r == -EDESTADDRREQ)
                p = ".";
        else if (r == -EADDRNOTAVAIL)
                p = path; // "/" is its own parent
        else if (r < 0)
                return r;
        else
                p = parent.get();

        // A parent is a directory; an O_TMPFILE open makes an unnamed file in it and names the directory itself.
        if (!FLAGS_SET(open_flags, O_TMPFILE) || (open_flags & O_PATH))
                open_flags |= O_DIRECTORY;

        return xopenat_full(dir_fd, p, open_flags, static_cast<XOpenFlags>(0), mode);
}

// The result of a libc call that sets errno: r, or -errno when it failed.
static inline int nerrno(int r) {
        return r < 0 ? -errno : r;
}

// Creates the directory path unless it exists, and opens it. Only the last component is created,
// so its parents must exist. A symlink in its place isn't followed and gives -EEXIST, as does an
// existing directory with O_EXCL.
int open_mkdir_at_full(int dir_fd, const char *path, int open_flags, XOpenFlags xopen_flags, mode_t mode) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(path);

        // Write modes, O_CREAT and O_TRUNC fall outside this set. O_DIRECTORY and O_NOFOLLOW are
        // accepted, though they are added below anyway.
        if (open_flags & ~(O_EXCL | O_NOATIME | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY | O_PATH))
                return -EINVAL;

        OwnedStr parent, fn;
        OwnedFd parent_fd;
        int r = path_extract_directory(path, parent.put());
        if (r >= 0) {
                r = path_extract_filename(path, fn.put());
                if (r < 0)
                        return r;
                // Holding the parent makes the creation and the open in xopenat_full() work in the
                // same directory, even if part of the path is renamed in between. Symlinks in the
                // parent part are still followed.
                parent_fd.reset(openat(dir_fd, parent.get(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!parent_fd)
                        return -errno;
                dir_fd = parent_fd.get();
                path = fn.get();
        } else if (r != -EDESTADDRREQ && !(r == -EADDRNOTAVAIL && path_equal(path, "/")))
                return r;

        r = xopenat_full(dir_fd, path, open_flags | O_CREAT | O_DIRECTORY | O_NOFOLLOW, xopen_flags, mode);
        // Something that is no directory is in the way.
        if (IN_SET(r, -ELOOP, -ENOTDIR))
                return -EEXIST;
        return r;
}

// Opens path as xopenat_full() does and returns the descriptor with the lock held. Without LOCK_NB
// it waits for other holders. The lock belongs to the opened file, not to its name, hence the
// loop.
int xopenat_lock_full(int dir_fd, const char *path, int open_flags, XOpenFlags xopen_flags, mode_t mode,
                      LockType locktype, int operation) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_message_se(IN_SET(operation & ~LOCK_NB, LOCK_EX, LOCK_SH),
                          "IN_SET(operation & ~LOCK_NB, LOCK_EX, LOCK_SH)");

        // Record and open-file-description locks need a file opened for reading or writing.
        if ((open_flags & O_DIRECTORY) && IN_SET(locktype, LOCK_TYPE_POSIX, LOCK_TYPE_OFD))
                return -EBADF;

        for (;;) {
                int r = xopenat_full(dir_fd, path, open_flags, xopen_flags, mode);
                if (r < 0)
                        return r;
                OwnedFd fd{r};

                r = lock_generic(fd.get(), locktype, operation);
                if (r < 0)
                        return r;

                // A link count of 0 means the name is gone, and another process may already have
                // locked a new file under it. Going round closes this descriptor, which drops the
                // lock, and opens whatever the name leads to now.
                struct stat st;
                if (fstat(fd.get(), &st) < 0)
                        return -errno;
                // Removed by its last holder while we waited: the lock guards nothing.
                if (st.st_nlink > 0)
                        return TAKE_FD(fd);
        }
}

// Renames without replacing: an existing newpath gives -EEXIST. Tries three ways, from the atomic
// kernel flag over a hard link to a check before a plain rename, and moves on only when a way
// isn't supported.
int rename_noreplace(int old_dir_fd, const char *oldpath, int new_dir_fd, const char *newpath) {
        assert_se(old_dir_fd >= 0 || old_dir_fd == AT_FDCWD);
        assert_se(new_dir_fd >= 0 || new_dir_fd == AT_FDCWD);
        assert_se(oldpath);
        assert_se(newpath);

        if (renameat2(old_dir_fd, oldpath, new_dir_fd, newpath, RENAME_NOREPLACE) >= 0)
                return 0;
        // EINVAL is also what a file system without support for the flag returns. Other errors,
        // EEXIST among them, are final.
        if (!ERRNO_IS_NOT_SUPPORTED(errno) && errno != EINVAL)
                return -errno;

        // A link fails on an existing name, which makes link+unlink a non-replacing rename.
        if (linkat(old_dir_fd, oldpath, new_dir_fd, newpath, 0) >= 0) {
                if (unlinkat(old_dir_fd, oldpath, 0) < 0) {
                        // Saved first, because the cleanup may overwrite errno. Taking the new
                        // name back leaves the object under its old name only.
                        int r = -errno;
                        (void) unlinkat(new_dir_fd, newpath, 0);
                        return r;
                }
                return 0;
        }
        // EPERM is the answer for directories and for file systems without hard links, so those go
        // on to the last way.
        if (!ERRNO_IS_NOT_SUPPORTED(errno) && !IN_SET(errno, EPERM, EINVAL))
                return -errno;

        // Last resort, racy: check, then rename.
        if (faccessat(new_dir_fd, newpath, F_OK, AT_SYMLINK_NOFOLLOW) >= 0)
                return -EEXIST;
        if (errno != ENOENT)
                return -errno;
        return nerrno(renameat(old_dir_fd, oldpath, new_dir_fd, newpath));
}

// Makes a relative target for a symlink at path when asked; *ret is left NULL otherwise.
static int symlink_target(const char *target, const char *path, bool make_relative, char **ret) {
        if (!make_relative)
                return 0;
        return path_make_relative_parent(path, target, ret);
}

// Creates an object under a temporary name next to path with make(), then renames it over path.
// The temporary object never outlives the call.
template <class Make>
static int make_then_rename(int dir_fd, const char *path, Make make) {
        OwnedStr t;
        int r = tempfn_random(path, nullptr, t.put());
        if (r < 0)
                return r;
        // A failing make() has left nothing behind, so there is nothing to remove.
        r = make(t.get());
        if (r < 0)
                return r;
        // Both names lie in one directory, so the rename stays within one file system and swaps
        // the object in with a single step.
        if (renameat(dir_fd, t.get(), dir_fd, path) < 0) {
                r = -errno;
                (void) unlinkat(dir_fd, t.get(), 0);
                return r;
        }
        return 0;
}

// Creates a symlink and also succeeds when path already is one with the same target. Anything else
// at path is left alone and gives -EEXIST.
int symlinkat_idempotent(const char *target, int dir_fd, const char *path, bool make_relative) {
        assert_se(target);
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(path);

        OwnedStr relative;
        if (int r = symlink_target(target, path, make_relative, relative.put()); r < 0)
                return r;
        if (relative)
                target = relative.get();

        if (symlinkat(target, dir_fd, path) >= 0)
                return 0;
        if (errno != EEXIST)
                return -errno;

        OwnedStr existing;
        int r = readlinkat_malloc(dir_fd, path, existing.put());
        if (r == -EINVAL) // not a symlink
                return -EEXIST;
        if (r < 0)
                return r;
        // Compares the texts, not where they lead: an existing "/b" doesn't match "../b" even if
        // both reach the same file. With make_relative the relative form is compared.
        return streq(existing.get(), target) ? 0 : -EEXIST;
}

// Unlike symlinkat_idempotent() this replaces what is at path. Others see the old object or the
// finished link, with no moment in which the name is missing. An existing directory makes the
// rename fail.
int symlinkat_atomic_full(const char *target, int dir_fd, const char *path, bool make_relative) {
        assert_se(target);
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(path);

        OwnedStr relative;
        if (int r = symlink_target(target, path, make_relative, relative.put()); r < 0)
                return r;
        if (relative)
                target = relative.get();

        return make_then_rename(dir_fd, path, [&](const char *t) { return nerrno(symlinkat(target, dir_fd, t)); });
}

// Creates a device node or other special file in place of whatever non-directory is at path, by
// way of make_then_rename().
int mknodat_atomic(int dir_fd, const char *path, mode_t mode, dev_t dev) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(path);

        return make_then_rename(dir_fd, path, [&](const char *t) { return nerrno(mknodat(dir_fd, t, mode, dev)); });
}

int mkfifoat_atomic(int dir_fd, const char *path, mode_t mode) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(path);

        return make_then_rename(dir_fd, path, [&](const char *t) { return nerrno(mkfifoat(dir_fd, t, mode)); });
}

// 1 when both descriptors hold the same bytes to their ends, 0 when not or when reading fails.
static int same_content(int old_fd, int new_fd) {
        constexpr size_t block = 16384;
        auto a = std::make_unique<char[]>(block), b = std::make_unique<char[]>(block + 1);
        for (;;) {
                ssize_t n = loop_read(old_fd, a.get(), block, true);
                if (n < 0)
                        return 0;
                // After a short block, one byte more shows a longer new file.
                size_t want = static_cast<size_t>(n) == block ? block : static_cast<size_t>(n) + 1;
                // Files of 20000 bytes: the first round compares 16384, the second reads 3616 from
                // the old file and asks the new one for 3617. Getting 3616 proves that both end
                // there. A length that is a multiple of the block ends with a round of 0 bytes
                // against 1 asked for.
                ssize_t m = loop_read(new_fd, b.get(), want, true);
                if (m < 0 || m != n || memcmp(a.get(), b.get(), n) != 0)
                        return 0;
                if (static_cast<size_t>(n) < block)
                        return 1;
        }
}

// Renames oldpath over newpath unless both hold the same file already; then only oldpath is
// removed, and newpath keeps its inode and timestamps. Returns 1 after a rename, 0 when newpath
// was kept, or -errno. Whatever prevents the comparison leads to the plain rename.
int conservative_renameat(int old_dir_fd, const char *oldpath, int new_dir_fd, const char *newpath) {
        assert_se(old_dir_fd >= 0 || old_dir_fd == AT_FDCWD);
        assert_se(new_dir_fd >= 0 || new_dir_fd == AT_FDCWD);
        assert_se(oldpath);
        assert_se(newpath);

        auto unlink_old = [&] { return unlinkat(old_dir_fd, oldpath, 0) >= 0; };
        auto do_rename = [&] { return renameat(old_dir_fd, oldpath, new_dir_fd, newpath) < 0 ? -errno : 1; };

        // Symlinks fail to open because of O_NOFOLLOW and so are renamed without a comparison. If
        // oldpath is missing, the rename reports that.
        OwnedFd old_fd{openat(old_dir_fd, oldpath, O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC)};
        if (!old_fd)
                return do_rename();
        OwnedFd new_fd{openat(new_dir_fd, newpath, O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC)};
        if (!new_fd)
                return do_rename();

        struct stat old_st, new_st;
        if (fstat(old_fd.get(), &old_st) < 0 || !S_ISREG(old_st.st_mode) || fstat(new_fd.get(), &new_st) < 0)
                return do_rename();
        // renameat() does nothing when both names are links to one inode, which would leave
        // oldpath in place; hence the unlink.
        if (stat_inode_same(&old_st, &new_st))
                return unlink_old() ? 0 : do_rename();
        // Cheap checks before reading any data. Equal modes also imply that the new file is a
        // regular one, since the old one is.
        if (old_st.st_mode != new_st.st_mode || old_st.st_size != new_st.st_size || old_st.st_uid != new_st.st_uid ||
            old_st.st_gid != new_st.st_gid)
                return do_rename();

        if (!same_content(old_fd.get(), new_fd.get()))
                return do_rename();
        return unlink_old() ? 0 : do_rename();
}

// Gives the file behind a descriptor a name in the file system. An existing newpath isn't replaced
// and gives -EEXIST.
int link_fd(int fd, int new_dir_fd, const char *newpath) {
        assert_se(fd >= 0);
        assert_se(new_dir_fd >= 0 || new_dir_fd == AT_FDCWD);
        assert_se(newpath);

        char buf[PROC_PID_FD_PATH_MAX];
        // The path under /proc is a symlink to the open file. Without AT_SYMLINK_FOLLOW the link
        // would be made to that symlink instead of the file.
        if (linkat(AT_FDCWD, format_proc_pid_fd_path(buf, 0, fd), new_dir_fd, newpath, AT_SYMLINK_FOLLOW) >= 0)
                return 0;
        if (errno != ENOENT)
                return -errno;

        int r = proc_mounted();
        if (r > 0)
                return -EBADF;
        if (r < 0)
                return -ENOENT;
        // Without /proc: needs more privilege, but works.
        return nerrno(linkat(fd, "", new_dir_fd, newpath, AT_EMPTY_PATH));
}

// Hard-links a file to newpath, replacing what is there. With oldpath NULL, old_dir_fd is the file
// itself. Returns 0, also when both already are the same inode. Directories are refused on either
// side.
int linkat_replace(int old_dir_fd, const char *oldpath, int new_dir_fd, const char *newpath) {
        assert_se(old_dir_fd >= 0 || old_dir_fd == AT_FDCWD);
        assert_se(new_dir_fd >= 0 || new_dir_fd == AT_FDCWD);
        assert_se(!isempty(newpath));

        if ((old_dir_fd == AT_FDCWD && isempty(oldpath)) || (oldpath && path_implies_directory(oldpath)) ||
            path_implies_directory(newpath))
                return -EISDIR;

        // The direct link is enough as long as newpath is free; only -EEXIST leads to the
        // replacement below.
        int r = oldpath ? nerrno(linkat(old_dir_fd, oldpath, new_dir_fd, newpath, 0))
                        : link_fd(old_dir_fd, new_dir_fd, newpath);
        if (r != -EEXIST)
                return r;

        r = xopenat_full(old_dir_fd, oldpath, O_PATH | O_CLOEXEC, static_cast<XOpenFlags>(0), 0);
        if (r < 0)
                return r;
        OwnedFd old_fd{r};
        struct stat old_st, new_st;
        if (fstat(old_fd.get(), &old_st) < 0)
                return -errno;
        if (S_ISDIR(old_st.st_mode))
                return -EISDIR;
        // Looks at the entry itself, because the rename replaces a symlink at newpath and not the
        // file it points to.
        if (fstatat(new_dir_fd, newpath, &new_st, AT_SYMLINK_NOFOLLOW) < 0)
                return -errno;
        if (S_ISDIR(new_st.st_mode))
                return -EEXIST;
        // Besides saving work this is needed for the rename: between two links of one inode it
        // does nothing and would leave the temporary name behind.
        if (stat_inode_same(&old_st, &new_st))
                return 0;

        return make_then_rename(new_dir_fd, newpath, [&](const char *t) {
                int k = link_fd(old_fd.get(), new_dir_fd, t);
                // Linking by descriptor may need privileges that linking by path doesn't, so the
                // path is tried when there is one.
                if (ERRNO_IS_PRIVILEGE(k) && oldpath)
                        k = nerrno(linkat(old_dir_fd, oldpath, new_dir_fd, t, 0));
                return k;
        });
}

// Overwrites the whole file with random data. Failures are only logged: the name is gone already.
static void erase_data(int fd, const char *name, off_t size) {
        constexpr size_t buffer_size = 65536;
        auto buf = std::make_unique<char[]>(buffer_size);
        // One random block is filled once and written repeatedly. A file of 150000 bytes gets
        // 65536, 65536 and 18928 of them, from offset 0 on, as the descriptor is freshly opened.
        random_bytes(buf.get(), buffer_size);
        for (off_t left = size; left > 0;) {
                size_t n = static_cast<size_t>(std::min(static_cast<off_t>(buffer_size), left));
                if (loop_write(fd, buf.get(), n) < 0) {
                        log_debug("Failed to erase data in file '%s', ignoring.", name);
                        return;
                }
                left -= static_cast<off_t>(n);
        }
}

// Removes name and gives its disk space back at once, even while other processes keep the file
// open. Once the name is gone the result is 0, whatever happens to the data; errors are returned
// only for the removal itself.
int unlinkat_deallocate(int dir_fd, const char *name, UnlinkDeallocateFlags flags) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(name);
        assert_message_se((flags & ~(UNLINK_REMOVEDIR | UNLINK_ERASE)) == 0,
                          "(flags & ~(UNLINK_REMOVEDIR|UNLINK_ERASE)) == 0");

        if (flags & UNLINK_REMOVEDIR)
                return nerrno(unlinkat(dir_fd, name, AT_REMOVEDIR));

        // Opened before the removal, since afterwards no name leads to the data. O_NONBLOCK keeps
        // a FIFO without a reader from blocking the open.
        OwnedFd fd{openat(dir_fd, name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
        if (!fd) {
                // Nothing to remove, or a directory, which needs UNLINK_REMOVEDIR. After other
                // errors the name is still removed, just without touching the data.
                if (IN_SET(errno, ENOENT, EISDIR))
                        return -errno;
                if (errno != ELOOP) // a symlink has no data of its own
                        log_debug_errno(errno, "Failed to open file '%s' for deallocation, ignoring: %m", name);
                return nerrno(unlinkat(dir_fd, name, 0));
        }

        if (unlinkat(dir_fd, name, 0) < 0)
                return -errno;

        // The name is gone; what follows only speeds up releasing the space.
        struct stat st;
        if (fstat(fd.get(), &st) < 0) {
                log_debug_errno(errno, "Failed to stat file '%s' for deallocation, ignoring: %m", name);
                return 0;
        }
        // Device nodes, FIFOs and the like have no blocks of their own to release.
        if (!S_ISREG(st.st_mode))
                return 0;

        // Data another link still reaches is left alone.
        if ((flags & UNLINK_ERASE) && st.st_size > 0 && st.st_nlink == 0) {
                erase_data(fd.get(), name, st.st_size);
                // Overwriting can fill holes and so change the block count, which is tested next.
                if (fstat(fd.get(), &st) < 0) {
                        log_debug_errno(errno, "Failed to stat file '%s' for deallocation, ignoring: %m", name);
                        return 0;
                }
        }

        // Nothing is allocated, or another hard link still needs the data.
        if (st.st_blocks == 0 || st.st_nlink > 0)
                return 0;

        // With 4096-byte blocks a size of 5000 becomes (5000 + 4095) / 4096 * 4096 = 8192, so the
        // partly used last block is released too.
        uint64_t bs = std::max(static_cast<uint64_t>(st.st_blksize), UINT64_C(512));
        uint64_t len = static_cast<uint64_t>(st.st_size);
        // Rounded up to whole blocks, saturating at the largest length.
        len = len > static_cast<uint64_t>(INT64_MAX) - (bs - 1) ? static_cast<uint64_t>(INT64_MAX)
                                                                : (len + bs - 1) / bs * bs;
        // The kernel accepts FALLOC_FL_PUNCH_HOLE only together with FALLOC_FL_KEEP_SIZE.
        // Processes that still have the file open see the same size, but read zeros.
        if (fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(len)) >= 0)
                return 0;
        // For file systems that can't punch holes. This also frees the blocks, but the file
        // shrinks to 0 for those who have it open.
        if (ftruncate(fd.get(), 0) < 0)
                log_debug_errno(errno, "Failed to truncate file to 0, ignoring: %m");
        return 0;
}
