// The journal reader's file set: the open calls, finding journal directories and files, admitting
// them by machine, namespace and file type, adding and dropping files, the record of errors met, the
// release of the reader and its refusal to work in a forked child.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "alloc-util.h"
#include "chase.h"
#include "dirent-util.h"
#include "env-file.h"
#include "fd-util.h"
#include "fileio.h"
#include "hash-funcs.h"
#include "hostname-util.h"
#include "id128-util.h"
#include "journal-reader.h"
#include "log.h"
#include "path-util.h"
#include "process-util.h"
#include "random-util.h"
#include "set.h"
#include "stdio-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "syslog-util.h"
#include "uid-classification.h"

namespace {

using OwnedJournal = Owned<vx_journal, vx_journal_close>;

pthread_once_t origin_once = PTHREAD_ONCE_INIT;
// Drawn once per process; a forked child inherits both the value and the finished once-state, so
// parent and child share the random part and differ by their PID alone.
uint64_t origin_random = 0;

void origin_id_initialize() {
        random_bytes(&origin_random, sizeof(origin_random));
}

// Mixed with the PID, so that a child forked from the reader's creator sees another value.
uint64_t origin_id_query() {
        assert_se(pthread_once(&origin_once, origin_id_initialize) == 0);
        // XOR with one fixed number maps different PIDs to different results, so a child cannot
        // match the value its parent stored, while repeated calls within one process agree.
        return origin_random ^ static_cast<uint64_t>(getpid_cached());
}

// Records r under path and hands r back, unless recording it failed.
int fail_recorded(vx_journal *j, int r, const char *path) {
        // journal_put_error() answers 0 for a negative r it has recorded, so k is negative just
        // when the recording failed, and that error then replaces r.
        int k = journal_put_error(j, r, path);
        return k < 0 ? k : r;
}

// The flag is sticky: once one file or directory is found on a network file system, later
// descriptors are no longer tested. Any nonzero answer sets it, a negative error included.
void check_network(vx_journal *j, int fd) {
        if (!j->on_network)
                j->on_network = fd_is_network_fs(fd) != 0;
}

// Opens a path of the reader. Below an operating-system root or a top-level descriptor every
// component, symbolic links included, is resolved inside that root, so that a tree's journal paths
// cannot lead to files outside it.
int open_in_root(vx_journal *j, const char *path, int open_flags) {
        int r;
        OwnedFd pfd;
        if (j->toplevel_fd >= 0) {
                // Leading slashes are dropped because the lookup is relative to the descriptor:
                // "/run/log/journal" becomes "run/log/journal", and a bare "/" becomes empty and
                // is looked up as ".".
                const char *rel = path + strspn(path, "/");
                r = chaseat(j->toplevel_fd, isempty(rel) ? "." : rel, CHASE_AT_RESOLVE_IN_ROOT, nullptr, pfd.put());
        } else if (j->prefix) {
                // Recorded paths carry the prefix, while chase() is given the part below it. With
                // the prefix "/srv/tree", "/srv/tree/var/log/journal" is resolved as
                // "var/log/journal" inside "/srv/tree"; a path not below the prefix is refused
                // with -ECHRNG.
                const char *below = path_startswith(path, j->prefix);
                if (!below)
                        return -ECHRNG;
                r = chase(isempty(below) ? "/" : below, j->prefix, CHASE_PREFIX_ROOT, nullptr, pfd.put());
        } else {
                // With neither a prefix nor a top-level descriptor there is no root to stay
                // inside, so the kernel resolves the path in the ordinary way.
                int fd = open(path, open_flags);
                return fd < 0 ? -errno : fd;
        }
        if (r < 0)
                return r;
        // The two lookups above were not told open_flags, so the object they found is opened again
        // here with the access mode and flags the caller asked for.
        return fd_reopen(pfd.get(), open_flags);
}

// Returns 0 with a stream the caller must close, or a negative errno with *ret untouched.
// O_DIRECTORY makes the open itself fail on anything that is not a directory.
int open_directory(vx_journal *j, const char *path, DIR **ret) {
        int fd = open_in_root(j, path, O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOCTTY);
        if (fd < 0)
                return fd;
        OwnedFd dfd{fd};
        DIR *d = take_fdopendir(dfd);
        if (!d)
                return -errno;
        *ret = d;
        return 0;
}

// Copies the id part of a subdirectory name (before its '.') into buf; false when it cannot be one.
bool copy_id_part(const char *name, const char *dot, char buf[VX_ID128_UUID_STRING_MAX]) {
        size_t n = dot ? static_cast<size_t>(dot - name) : strlen(name);
        // Equality is refused too, since buf needs one more byte for the terminating NUL. An
        // overlong name is thus rejected rather than cut to something that might parse as an ID.
        if (n >= VX_ID128_UUID_STRING_MAX)
                return false;
        memcpy(buf, name, n);
        buf[n] = 0;
        return true;
}

// Accepts the names ID and ID.NAMESPACE. The type is a mere prefilter: DT_UNKNOWN must pass
// because some file systems do not report types, and DT_LNK because a link may lead to a
// directory; add_directory() finds out when it opens the entry.
bool dirent_is_journal_subdir(const struct dirent *de) {
        if (!IN_SET(de->d_type, DT_UNKNOWN, DT_DIR, DT_LNK))
                return false;
        const char *dot = strchr(de->d_name, '.');
        if (!dot)
                return id128_is_valid(de->d_name);
        char id[VX_ID128_UUID_STRING_MAX];
        return copy_id_part(de->d_name, dot, id) && id128_is_valid(id) && log_namespace_name_valid(dot + 1);
}

// Three-way result: 1 for this machine's ID, with or without a valid namespace suffix, 0 for
// another machine or an invalid suffix, negative when an ID cannot be read or parsed. Callers must
// test for > 0, since an error would otherwise count as a match.
int dirname_is_machine_id(const char *name) {
        vx_id128_t machine;
        if (int r = vx_id128_get_machine(&machine); r < 0)
                return r;
        const char *dot = strchr(name, '.');
        if (dot && !log_namespace_name_valid(dot + 1))
                return 0;
        char id[VX_ID128_UUID_STRING_MAX];
        if (!copy_id_part(name, dot, id))
                return -EINVAL;
        vx_id128_t parsed;
        if (int r = vx_id128_from_string(id, &parsed); r < 0)
                return r;
        return vx_id128_equal(machine, parsed);
}

// A NULL name_space stands for the default namespace, which is a plain ID without a dot. So "ID"
// matches NULL alone, and "ID.web" matches "web" but neither NULL nor "we".
bool dirname_has_namespace(const char *name, const char *name_space) {
        const char *dot = strchr(name, '.');
        if (!dot)
                return !name_space && id128_is_valid(name);
        if (!name_space || !streq(dot + 1, name_space))
                return false;
        char id[VX_ID128_UUID_STRING_MAX];
        return copy_id_part(name, dot, id) && id128_is_valid(id);
}

// T.journal, T.journal~ or an archived T@… file.
bool file_has_type_prefix(const char *type, const char *filename) {
        // What follows the type must be one of the three endings, so a longer type is not mistaken
        // for a shorter one: for "user-1000", the name "user-10001.journal" leaves "1.journal" and
        // is refused.
        const char *rest = startswith(filename, type);
        return rest && (streq(rest, ".journal") || streq(rest, ".journal~") || rest[0] == '@');
}

// The suffix test comes first and holds whatever the flags say. Without a system or current-user
// flag every journal file is wanted; with both, a file matching either is.
bool file_type_wanted(int flags, const char *filename) {
        if (!endswith(filename, ".journal") && !endswith(filename, ".journal~"))
                return false;
        if (!(flags & (VX_JOURNAL_SYSTEM | VX_JOURNAL_CURRENT_USER)))
                return true;
        if (flags & VX_JOURNAL_CURRENT_USER) {
                uid_t uid = getuid();
                // sizeof("user-") already counts the terminating NUL, so the buffer holds the
                // prefix plus the longest decimal uid_t.
                char type[sizeof("user-") + DECIMAL_STR_MAX(uid_t)];
                xsprintf(type, "user-%u", static_cast<unsigned>(uid));
                if (file_has_type_prefix(type, filename))
                        return true;
                // For such a UID the current user's entries are looked for in the system journal,
                // so the system files are admitted as well. Only the local copy of flags changes,
                // not the reader's.
                if (uid_for_system_journal(uid))
                        flags |= VX_JOURNAL_SYSTEM;
        }
        return (flags & VX_JOURNAL_SYSTEM) && file_has_type_prefix("system", filename);
}

// Builds a reader with an empty file set, or returns NULL when an allocation fails. path is copied
// and becomes the root prefix with VX_JOURNAL_OS_ROOT, otherwise the directory to read. No
// directory is looked at yet; that is left to the open calls.
vx_journal *journal_new(int flags, const char *path, const char *name_space) {
        OwnedJournal j{new (std::nothrow) vx_journal};
        if (!j)
                return nullptr;
        // Set before any step that can fail: on failure the owner calls vx_journal_close(), which
        // returns without releasing anything when origin_id does not match the current process.
        j->origin_id = origin_id_query();
        j->flags = flags;
        if (path) {
                char *copy = strdup(path);
                if (!copy)
                        return nullptr;
                (flags & VX_JOURNAL_OS_ROOT ? j->prefix : j->path) = copy;
        }
        if (name_space && !(j->name_space = strdup(name_space)))
                return nullptr;
        j->files = ordered_hashmap_new(&path_hash_ops);
        if (!j->files)
                return nullptr;
        // The iterated cache is built on the files map, so the map has to exist first. Both
        // results are tested together below, as the close call copes with either being absent.
        j->files_cache = hashmap_iterated_cache_new(j->files);
        j->mmap = mmap_cache_new();
        if (!j->files_cache || !j->mmap)
                return nullptr;
        return j.release();
}

// A directory already known in the same role is returned with 1; one known in the other role gives
// NULL and 0, since a root never turns into a subdirectory nor the reverse.
int add_directory_impl(vx_journal *j, const char *path, bool is_root, JournalWatchDir **ret) {
        // A known directory in the right role gives 1 again, so callers go on to enumerate it once
        // more; this is how a repeated walk finds files that appeared since.
        if (auto *m = static_cast<JournalWatchDir *>(hashmap_get(j->directories_by_path, path))) {
                *ret = m->is_root == is_root ? m : nullptr;
                return m->is_root == is_root;
        }
        char *copy = strdup(path);
        if (!copy)
                return -ENOMEM;
        // The journal pointer starts as NULL and the watch descriptor as -1, which tells
        // directory_free() that the record is in no map and has no watch.
        auto *m = new (std::nothrow) JournalWatchDir{nullptr, copy, -1, is_root, 0};
        if (!m) {
                free(copy);
                return -ENOMEM;
        }
        // The map uses m->path itself as its key, so the string must live until the entry is
        // removed. On failure directory_free() releases both record and path.
        if (int r = hashmap_ensure_put(&j->directories_by_path, &path_hash_ops, m->path, m); r < 0) {
                directory_free(m);
                return r;
        }
        // Set only after the map holds the record; from here on directory_free() also takes it out
        // of the reader's maps.
        m->journal = j;
        j->current_invalidate_counter++;
        log_debug(is_root ? "Root directory %s added." : "Directory %s added.", m->path);
        *ret = m;
        return 1;
}

// Adds the journal files of a directory and, for a root, its ID-named subdirectories. Those are
// registered as non-roots, so the recursion through add_directory() ends one level down. A file or
// subdirectory that cannot be added does not stop the walk.
void directory_enumerate(vx_journal *j, JournalWatchDir *m, DIR *d) {
        DirEntries entries{d};
        for (struct dirent *de : entries) {
                if (IN_SET(de->d_type, DT_UNKNOWN, DT_REG, DT_LNK) &&
                    (endswith(de->d_name, ".journal") || endswith(de->d_name, ".journal~")))
                        (void) add_file_by_name(j, m->path, de->d_name);
                if (m->is_root && dirent_is_journal_subdir(de))
                        (void) add_directory(j, m->path, de->d_name);
        }
        if (entries.error() < 0)
                log_debug_errno(entries.error(), "Failed to enumerate directory %s, ignoring: %m", m->path);
}

// Opens, registers, watches and enumerates a root directory. With p it is a path, placed below the
// prefix if there is one; with a NULL p it is the top-level descriptor itself, which must then be
// set. Returns 0 also for a missing directory under missing_ok and for one already known as a
// subdirectory.
int add_root_directory(vx_journal *j, const char *p, bool missing_ok) {
        OwnedDir d;
        OwnedStr path;
        if (p) {
                log_debug("Considering root directory '%s'.", p);
                // This refusal is not put into the error record. add_search_paths() drops the
                // result, so for a runtime-only reader the /var paths are simply passed over.
                if ((j->flags & VX_JOURNAL_RUNTIME_ONLY) && (j->toplevel_fd >= 0 || !path_startswith(p, "/run")))
                        return -EINVAL;
                path.reset(j->prefix ? strjoin(j->prefix, p) : strdup(p));
                if (!path)
                        return fail_recorded(j, -ENOMEM, p);
                if (int r = open_directory(j, path.get(), d.put()); r < 0) {
                        if (r == -ENOENT && missing_ok)
                                return 0;
                        log_debug_errno(r, "Failed to open root directory %s: %m", path.get());
                        return fail_recorded(j, r, path.get());
                }
        } else {
                // The directory stream closes its descriptor at the end, so it gets a duplicate
                // and toplevel_fd stays open. The lower bound 3 keeps the duplicate off the
                // standard stream numbers.
                int fd = fcntl(j->toplevel_fd, F_DUPFD_CLOEXEC, 3);
                if (fd < 0)
                        return fail_recorded(j, -errno, nullptr);
                OwnedFd dfd{fd};
                d.reset(take_fdopendir(dfd));
                if (!d)
                        return fail_recorded(j, -errno, nullptr);
                // A duplicate shares its read position with the original, so an earlier
                // enumeration may have left it at the end; without the rewind a second walk could
                // find nothing.
                rewinddir(d.get());
                // Files found here get paths such as "./system.journal", which open_in_root()
                // resolves relative to the top-level descriptor again.
                path.reset(strdup("."));
                if (!path)
                        return fail_recorded(j, -ENOMEM, nullptr);
        }

        JournalWatchDir *m = nullptr;
        int r = add_directory_impl(j, path.get(), true, &m);
        if (r < 0)
                return fail_recorded(j, r, path.get());
        if (r == 0)
                return 0;
        // The watch is set before the entries are read, so a file created during the walk is
        // reported by the watch if the walk misses it. Seeing it twice does no harm, as
        // add_any_file() recognizes a path it already has.
        directory_watch(j, m, dirfd(d.get()), JOURNAL_ROOT_WATCH_MASK);
        if (!j->no_new_files)
                directory_enumerate(j, m, d.get());
        check_network(j, dirfd(d.get()));
        return 0;
}

// Tries the default locations, each optional. Results are dropped so that one unreadable location
// does not hide the others; failures to open stay in the reader's error record.
void add_search_paths(vx_journal *j) {
        (void) add_root_directory(j, "/run/log/journal", true);
        (void) add_root_directory(j, "/var/log/journal", true);
        // The remote directory is a root of its own, because a walk of /var/log/journal enters
        // only subdirectories named by an ID. A local-only reader leaves it out.
        if (!(j->flags & VX_JOURNAL_LOCAL_ONLY))
                (void) add_root_directory(j, "/var/log/journal/remote", true);
}

void newest_by_boot_id_clear(vx_journal *j);

} // namespace

extern "C" {

// True in a child forked after the reader was created. vx_journal_close() then leaves everything
// as it is, so the child does not tear down descriptors, watches and maps that it merely
// inherited.
bool journal_origin_changed(vx_journal *j) {
        return j->origin_id != origin_id_query();
}

// Keeps one path per error code. If two files fail with -EACCES, the path of the first stays and
// the second is dropped with result 0. A non-negative r is handed back unrecorded; path may be
// NULL.
int journal_put_error(vx_journal *j, int r, const char *path) {
        if (r >= 0)
                return r;
        OwnedStr copy;
        // The copy is made before the map is touched, so a failed copy leaves no entry with a
        // missing path behind.
        if (path && !(copy = OwnedStr{strdup(path)}))
                return -ENOMEM;
        int k = hashmap_ensure_put(&j->errors, &trivial_hash_ops, INT_TO_PTR(r), copy.get());
        if (k == -EEXIST)
                return 0;
        if (k < 0)
                return k;
        // The map owns the string from here on; vx_journal_close() frees it along with the map.
        copy.release();
        return 0;
}

// Lists the directories of the open files, each once, leaving out paths below /proc/. On success
// the caller owns the list; on error *ret is not written and the partial list is freed.
int journal_get_directories(vx_journal *j, char ***ret) {
        assert_se(ret);
        OwnedStrv dirs;
        for (auto [path, f] : hashmap_entries<const char *, JournalFile *>(j->files)) {
                if (path_startswith(f->path, "/proc/"))
                        continue;
                OwnedStr d;
                if (int r = path_extract_directory(f->path, d.put()); r < 0)
                        return r;
                if (path_strv_contains(dirs.get(), d.get()))
                        continue;
                if (int r = strv_consume(inout(dirs), d.release()); r < 0)
                        return r;
        }
        *ret = dirs.release();
        return 0;
}

// Filters by file type and joins the path for the directory walk. Returns 0 both for a file added
// and for one passed over, including every file once the set is fixed by no_new_files.
int add_file_by_name(vx_journal *j, const char *prefix, const char *filename) {
        if (j->no_new_files || !file_type_wanted(j->flags, filename))
                return 0;
        OwnedStr path{path_join(prefix, filename)};
        if (!path)
                return -ENOMEM;
        return add_any_file(j, -EBADF, path.get());
}

// Opens path when fd is negative, otherwise uses fd, with path possibly NULL. Returns 0 when the
// file was added or is already present. A descriptor opened here is closed on every failure, while
// one passed in stays open and with the caller.
int add_any_file(vx_journal *j, int fd, const char *path) {
        assert_se(fd >= 0 || path);
        const char *shown = path ?: "fd";
        OwnedFd ours;
        if (fd < 0) {
                // O_NONBLOCK keeps the open from hanging on a FIFO that happens to bear a
                // journal's name, since the type can be checked only afterwards. It is cleared
                // again right below.
                int k = open_in_root(j, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                if (k < 0) {
                        log_debug_errno(k, "Failed to open journal file %s: %m", path);
                        return fail_recorded(j, k, path);
                }
                ours.reset(k);
                fd = k;
                if (int r = fd_nonblock(fd, false); r < 0) {
                        log_debug_errno(r, "Failed to turn off O_NONBLOCK for %s: %m", path);
                        return fail_recorded(j, r, path);
                }
        }

        struct stat st;
        if (fstat(fd, &st) < 0) {
                int r = log_debug_errno(errno, "Failed to fstat %s: %m", shown);
                return fail_recorded(j, r, path);
        }
        // Checked on the open descriptor rather than on the path, so the verdict holds for the
        // very object that gets mapped, even if the name is replaced meanwhile.
        if (int r = stat_verify_regular(&st); r < 0) {
                log_debug_errno(r, "Refusing to open %s: %m", shown);
                return fail_recorded(j, r, path);
        }

        if (path)
                if (auto *f = static_cast<JournalFile *>(ordered_hashmap_get(j->files, path))) {
                        // The same inode under the same path is the file already open: it is
                        // marked as seen in this generation and its newest entry is read again,
                        // without opening it a second time.
                        if (stat_inode_same(&f->last_stat, &st)) {
                                f->last_seen_generation = j->generation;
                                (void) journal_file_read_tail_timestamp(j, f);
                                return 0;
                        }
                        // Replaced on disk (rotated, or vacuumed and recreated): the old file goes.
                        remove_file_real(j, f);
                }

        // Tested after a replaced file was dropped, so with the set at its limit a rotated file
        // can still take the place of its predecessor.
        if (ordered_hashmap_size(j->files) >= JOURNAL_FILES_MAX) {
                int r = log_debug_errno(SYNTHETIC_ERRNO(ETOOMANYREFS), "Too many open journal files, not adding %s.",
                                        shown);
                return fail_recorded(j, r, path);
        }

        JournalFile *f = nullptr;
        if (int r = journal_file_open(fd, path, O_RDONLY, JournalFileFlags(0), 0, 0, nullptr, j->mmap, nullptr, &f);
            r < 0) {
                log_debug_errno(r, "Failed to open journal file %s%s: %m", path ? "" : "from fd ", shown);
                return fail_recorded(j, r, path);
        }
        if (int r = ordered_hashmap_put(j->files, f->path, f); r < 0) {
                // The file must not close the descriptor here: it still belongs to ours or to the
                // caller, and would otherwise be closed twice or taken from the caller.
                f->close_fd = false;
                journal_file_close(f);
                return fail_recorded(j, r, path);
        }
        // Now the JournalFile owns the descriptor. When the caller passed it in, ours was empty
        // and there is nothing to give up.
        ours.release();

        f->last_seen_generation = j->generation;
        // Paths below a top-level descriptor are counted from that descriptor, so "/run" or "/var"
        // in them says nothing about this host and neither flag is set.
        if (j->toplevel_fd < 0) {
                if (!j->has_runtime_files && path_startswith(f->path, "/run"))
                        j->has_runtime_files = true;
                else if (!j->has_persistent_files && path_startswith(f->path, "/var"))
                        j->has_persistent_files = true;
        }
        check_network(j, f->fd);
        (void) journal_file_read_tail_timestamp(j, f);
        // Adding or removing a file and registering a directory all raise this counter, so a
        // changed value tells that the set is no longer the one seen before.
        j->current_invalidate_counter++;
        log_debug("File %s added.", f->path);
        return 0;
}

// Takes f out of everything that points to it, then closes it. The order matters: f->path is the
// map key and f's boot ID finds its queue, so both lookups come before journal_file_close(). f
// must not be used afterwards.
void remove_file_real(vx_journal *j, JournalFile *f) {
        // The follower must be looked up while f is still in the map; after the removal there is
        // no position left to go on from.
        auto *next = static_cast<JournalFile *>(ordered_hashmap_next(j->files, f->path));
        assert_se(ordered_hashmap_remove(j->files, f->path) == f);
        log_debug("File %s removed.", f->path);
        if (j->current_file == f) {
                j->current_file = nullptr;
                j->current_field = 0;
        }
        // The enumerations go on from the start of the file that followed f.
        if (j->unique_file == f || j->fields_file == f) {
                if (j->unique_file == f) {
                        j->unique_file = next;
                        j->unique_offset = 0;
                        // When f was the last file the enumeration has no file to go on with; the
                        // flag records that the NULL comes from a removal. The fields enumeration
                        // below follows the same rule.
                        if (!next)
                                j->unique_file_lost = true;
                }
                if (j->fields_file == f) {
                        j->fields_file = next;
                        j->fields_offset = 0;
                        j->fields_hash_table_index = 0;
                        if (!next)
                                j->fields_file_lost = true;
                }
        }
        journal_file_unlink_newest_by_boot_id(j, f);
        journal_file_close(f);
        j->current_invalidate_counter++;
}

// Considers one subdirectory, or prefix itself when dirname is NULL. A directory ruled out by
// machine or namespace gives 0, like one that was added; failures are recorded and returned.
int add_directory(vx_journal *j, const char *prefix, const char *dirname) {
        OwnedStr path{path_join(prefix, dirname)};
        if (!path) {
                (void) journal_put_error(j, -ENOMEM, prefix);
                return -ENOMEM;
        }
        log_debug("Considering directory '%s'.", path.get());

        // A local-only reader takes a directory named after this machine's ID. Anything under the
        // host's own /run passes too, whatever its name, but not a /run below a top-level
        // descriptor.
        if ((j->flags & VX_JOURNAL_LOCAL_ONLY) && !(dirname && dirname_is_machine_id(dirname) > 0) &&
            !(j->toplevel_fd < 0 && path_startswith(path.get(), "/run")))
                return 0;
        // With name_space "web", "ID.web" passes, and the plain "ID" needs the include-default
        // flag. With a NULL name_space "ID" passes and "ID.web" needs all namespaces. Without a
        // dirname there is no name to judge.
        if (dirname &&
            !((j->flags & VX_JOURNAL_ALL_NAMESPACES) || dirname_has_namespace(dirname, j->name_space) ||
              ((j->flags & VX_JOURNAL_INCLUDE_DEFAULT_NAMESPACE) && dirname_has_namespace(dirname, nullptr))))
                return 0;

        OwnedDir d;
        if (int r = open_directory(j, path.get(), d.put()); r < 0) {
                log_debug_errno(r, "Failed to open directory '%s': %m", path.get());
                return fail_recorded(j, r, path.get());
        }
        JournalWatchDir *m = nullptr;
        int r = add_directory_impl(j, path.get(), false, &m);
        if (r < 0)
                return fail_recorded(j, r, path.get());
        if (r == 0)
                return 0;
        // Marks the directory as met in the current generation, also when it was known before, so
        // that it can be told from one the latest walk did not find.
        m->last_seen_generation = j->generation;
        directory_watch(j, m, dirfd(d.get()), JOURNAL_SUBDIR_WATCH_MASK);
        if (!j->no_new_files)
                directory_enumerate(j, m, d.get());
        check_network(j, dirfd(d.get()));
        return 0;
}

// Releases a directory record, whether or not it was ever registered; NULL is ignored. The map
// entries go before the path is freed, because the path is a key.
void directory_free(JournalWatchDir *m) {
        if (!m)
                return;
        if (vx_journal *j = m->journal) {
                // inotify gives one watch descriptor per inode, so two paths to one directory can
                // share it. The watch is dropped only if the map names this very record for it;
                // otherwise it serves another one.
                if (m->wd > 0 && hashmap_remove_value(j->directories_by_wd, INT_TO_PTR(m->wd), m) && j->inotify_fd >= 0)
                        (void) inotify_rm_watch(j->inotify_fd, m->wd);
                hashmap_remove_value(j->directories_by_path, m->path, m);
        }
        log_debug(m->is_root ? "Root directory %s removed." : "Directory %s removed.", m->path);
        free(m->path);
        delete m;
}

// Walks again over whatever the reader was opened on: the directories of its files, an OS root, a
// top-level descriptor, a path or the default locations. Known directories are enumerated anew and
// known files merely refreshed.
int reiterate_all_paths(vx_journal *j) {
        if (j->no_new_files) {
                // With a fixed set, the directories of the open files are registered and watched,
                // but add_directory() skips the enumeration under no_new_files, so the map being
                // iterated does not change.
                for (auto [path, f] : hashmap_entries<const char *, JournalFile *>(j->files)) {
                        OwnedStr dir;
                        if (int r = path_extract_directory(f->path, dir.put()); r < 0)
                                return r;
                        if (int r = add_directory(j, dir.get(), nullptr); r < 0)
                                return r;
                }
                return 0;
        }
        // Tested before the descriptor, since a reader opened from a descriptor can carry this
        // flag too; its journals are then in the default locations below it, not directly in it.
        if (j->flags & VX_JOURNAL_OS_ROOT) {
                add_search_paths(j);
                return 0;
        }
        if (j->toplevel_fd >= 0)
                return add_root_directory(j, nullptr, false);
        // Unlike the first open, which fails for a missing directory, this one tolerates it, as
        // the directory may have gone away since.
        if (j->path)
                return add_root_directory(j, j->path, true);
        add_search_paths(j);
        return 0;
}

// Succeeds even when no journal directory exists or can be read: the reader is then empty, and
// failures to open are found in its error record. An error comes only from bad arguments or lack
// of memory.
int vx_journal_open_namespace(vx_journal **ret, const char *name_space, int flags) {
        assert_return(ret, -EINVAL);
        assert_return((flags & ~OPEN_ALLOWED_FLAGS) == 0, -EINVAL);
        vx_journal *j = journal_new(flags, nullptr, name_space);
        if (!j)
                return -ENOMEM;
        add_search_paths(j);
        *ret = j;
        return 0;
}

int vx_journal_open(vx_journal **ret, int flags) {
        return vx_journal_open_namespace(ret, nullptr, flags);
}

int vx_journal_open_container(vx_journal **ret, const char *machine, int flags) {
        assert_return(machine, -EINVAL);
        assert_return(ret, -EINVAL);
        assert_return((flags & ~OPEN_CONTAINER_ALLOWED_FLAGS) == 0, -EINVAL);
        // Checked before the name becomes the last component of the path below.
        assert_return(hostname_is_valid(machine, ValidHostnameFlags(0)), -EINVAL);

        OwnedStr p{strjoin("/run/vexmora/machines/", machine)};
        if (!p)
                return -ENOMEM;
        OwnedStr root, klass;
        int r = parse_env_file(nullptr, p.get(), "ROOT", root.put(), "CLASS", klass.put());
        // No state file for the machine gives -EHOSTDOWN, one without ROOT -ENODATA, and one whose
        // CLASS is not "container" -EIO.
        if (r == -ENOENT)
                return -EHOSTDOWN;
        if (r < 0)
                return r;
        if (!root)
                return -ENODATA;
        if (!streq_ptr(klass.get(), "container"))
                return -EIO;

        // The added flag makes journal_new() store the root as prefix, so the default locations
        // are searched inside the container's tree.
        vx_journal *j = journal_new(flags | VX_JOURNAL_OS_ROOT, root.get(), nullptr);
        if (!j)
                return -ENOMEM;
        add_search_paths(j);
        *ret = j;
        return 0;
}

// With VX_JOURNAL_OS_ROOT path is the top of a system tree, and missing journal locations in it
// are fine. Otherwise path is the journal directory itself, and failing to open it fails the call.
int vx_journal_open_directory(vx_journal **ret, const char *path, int flags) {
        assert_return(ret, -EINVAL);
        assert_return(path, -EINVAL);
        assert_return((flags & ~OPEN_DIRECTORY_ALLOWED_FLAGS) == 0, -EINVAL);
        OwnedJournal j{journal_new(flags, path, nullptr)};
        if (!j)
                return -ENOMEM;
        if (flags & VX_JOURNAL_OS_ROOT)
                add_search_paths(j.get());
        else if (int r = add_root_directory(j.get(), path, false); r < 0)
                return r;
        *ret = j.release();
        return 0;
}

int vx_journal_open_directory_fd(vx_journal **ret, int fd, int flags) {
        assert_return(ret, -EINVAL);
        assert_return(fd >= 0, -EBADF);
        assert_return((flags & ~OPEN_DIRECTORY_FD_ALLOWED_FLAGS) == 0, -EINVAL);
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (!S_ISDIR(st.st_mode))
                return -EBADFD;

        // The descriptor becomes the reader's only once it opened: on failure the caller keeps it.
        OwnedJournal j{journal_new(flags & ~VX_JOURNAL_TAKE_DIRECTORY_FD, nullptr, nullptr)};
        if (!j)
                return -ENOMEM;
        j->toplevel_fd = fd;
        if (flags & VX_JOURNAL_OS_ROOT)
                add_search_paths(j.get());
        else if (int r = add_root_directory(j.get(), nullptr, false); r < 0)
                return r;
        // Restored after the last step that can fail. Before this, destroying j leaves fd open,
        // because vx_journal_close() closes it only under this flag.
        j->flags |= flags & VX_JOURNAL_TAKE_DIRECTORY_FD;
        *ret = j.release();
        return 0;
}

// paths is a NULL-terminated list; NULL or an empty list gives a reader without files. One file
// that cannot be added fails the whole call, and the files opened so far are closed.
int vx_journal_open_files(vx_journal **ret, const char **paths, int flags) {
        assert_return(ret, -EINVAL);
        assert_return((flags & ~OPEN_FILES_ALLOWED_FLAGS) == 0, -EINVAL);
        OwnedJournal j{journal_new(flags, nullptr, nullptr)};
        if (!j)
                return -ENOMEM;
        for (const char **p = paths; p && *p; p++)
                if (int r = add_any_file(j.get(), -EBADF, *p); r < 0)
                        return r;
        // Fixes the set: from now on walks of a directory add no file to it.
        j->no_new_files = true;
        *ret = j.release();
        return 0;
}

int vx_journal_open_files_fd(vx_journal **ret, int fds[], unsigned n_fds, int flags) {
        assert_return(ret, -EINVAL);
        assert_return(n_fds > 0, -EBADF);
        assert_return((flags & ~OPEN_FILES_FD_ALLOWED_FLAGS) == 0, -EINVAL);
        OwnedJournal j{journal_new(flags, nullptr, nullptr)};
        if (!j)
                return -ENOMEM;

        // Every descriptor stays with the caller unless all of them were taken.
        auto fail = [&](int r) {
                // Runs while j is still alive; j is destroyed as the calling function returns, and
                // closing its files then leaves the caller's descriptors open.
                for (auto [path, f] : hashmap_entries<const char *, JournalFile *>(j->files))
                        f->close_fd = false;
                return r;
        };
        for (unsigned i = 0; i < n_fds; i++) {
                if (fds[i] < 0)
                        return fail(-EBADF);
                struct stat st;
                if (fstat(fds[i], &st) < 0)
                        return fail(-errno);
                if (int r = stat_verify_regular(&st); r < 0)
                        return fail(r);
                // The same descriptor twice would share one cache record between two files.
                for (auto [path, f] : hashmap_entries<const char *, JournalFile *>(j->files))
                        if (f->fd == fds[i])
                                return fail(-EEXIST);
                if (int r = add_any_file(j.get(), fds[i], nullptr); r < 0)
                        return fail(r);
        }
        j->no_new_files = true;
        // These files were handed over as bare descriptors, so there is no directory to follow for
        // changes.
        j->no_inotify = true;
        *ret = j.release();
        return 0;
}

// Releases the reader and all it owns; NULL is ignored, and so is a reader inherited through fork.
// It also serves half-built readers from journal_new(), whose later members may still be unset.
void vx_journal_close(vx_journal *j) {
        if (!j || journal_origin_changed(j))
                return;

        // Comes before the files are closed: the queues point to them, and unlinking reads the
        // boot ID stored in each file.
        newest_by_boot_id_clear(j);
        vx_journal_flush_matches(j);
        if (j->mmap)
                mmap_cache_stats_log_debug(j->mmap);

        while (auto *f = static_cast<JournalFile *>(ordered_hashmap_steal_first(j->files)))
                journal_file_close(f);
        ordered_hashmap_free(j->files);
        iterated_cache_free(j->files_cache);

        // directory_free() takes the record out of both maps, which is what ends this loop. It
        // must run before the inotify descriptor is closed, since it removes watches through it.
        while (auto *m = static_cast<JournalWatchDir *>(hashmap_first(j->directories_by_path)))
                directory_free(m);
        hashmap_free(j->directories_by_path);
        hashmap_free(j->directories_by_wd);

        if (j->flags & VX_JOURNAL_TAKE_DIRECTORY_FD)
                safe_close(j->toplevel_fd);
        safe_close(j->inotify_fd);
        // The last reference may free the cache, which must then hold no descriptor or window;
        // hence the files were closed further up.
        mmap_cache_unref(j->mmap);

        hashmap_free_free(j->errors);
        set_free_free(j->exclude_syslog_identifiers);
        free(j->path);
        free(j->prefix);
        free(j->name_space);
        free(j->unique_field);
        free(j->fields_buffer);
        delete j;
}

// Tells whether a file below /run was ever added. remove_file_real() does not clear the flag, so
// it can stay set after such a file is gone.
int vx_journal_has_runtime_files(vx_journal *j) {
        assert_return(j, -EINVAL);
        return j->has_runtime_files;
}

int vx_journal_has_persistent_files(vx_journal *j) {
        assert_return(j, -EINVAL);
        return j->has_persistent_files;
}

} // extern "C"

// The newest entry per boot.

namespace {

// Reversed on purpose: the larger monotonic time sorts first, so the top of the queue is the
// newest entry. The times are comparable because one queue holds files of a single boot.
int newest_monotonic_compare(const void *a, const void *b) {
        const auto *x = static_cast<const JournalFile *>(a), *y = static_cast<const JournalFile *>(b);
        if (x->newest_monotonic_usec < y->newest_monotonic_usec)
                return 1;
        if (x->newest_monotonic_usec > y->newest_monotonic_usec)
                return -1;
        return 0;
}

// Bisects the array, sorted by the bytes of the boot ID. On a miss *ret_insert is where the ID
// belongs: among three entries, for an ID between the second and third, lo and hi go 0,3 then 2,3
// then 2,2, giving 2. On a hit it is not written.
NewestByBootId *find_boot(vx_journal *j, vx_id128_t id, size_t *ret_insert = nullptr) {
        size_t lo = 0, hi = j->n_newest_by_boot_id;
        while (lo < hi) {
                size_t mid = lo + (hi - lo) / 2;
                int c = memcmp(&j->newest_by_boot_id[mid].boot_id, &id, sizeof(id));
                if (c == 0)
                        return &j->newest_by_boot_id[mid];
                if (c < 0)
                        lo = mid + 1;
                else
                        hi = mid;
        }
        if (ret_insert)
                *ret_insert = lo;
        return nullptr;
}

// Puts f into the queue of its boot or moves it to its new place there, creating the queue for a
// boot not seen before. Returns 1 on success, which callers read as "something changed".
int reshuffle_newest_by_boot_id(vx_journal *j, JournalFile *f) {
        size_t at = 0;
        if (NewestByBootId *found = find_boot(j, f->newest_boot_id, &at)) {
                if (f->newest_boot_id_prioq_idx == PRIOQ_IDX_NULL) {
                        if (int r = prioq_put(found->prioq, f, &f->newest_boot_id_prioq_idx); r < 0)
                                return r;
                } else
                        prioq_reshuffle(found->prioq, f, &f->newest_boot_id_prioq_idx);
                return 1;
        }

        // A queued file has its boot in the array, because boots are removed from it only by a
        // full clear. A miss therefore means f is in no queue.
        assert_se(f->newest_boot_id_prioq_idx == PRIOQ_IDX_NULL);
        OwnedPrioq q{prioq_new(newest_monotonic_compare)};
        if (!q)
                return -ENOMEM;
        if (int r = prioq_put(q.get(), f, &f->newest_boot_id_prioq_idx); r < 0)
                return r;
        if (!GREEDY_REALLOC(&j->newest_by_boot_id, j->n_newest_by_boot_id + 1)) {
                // The new queue is destroyed on return, so f must not keep an index into it; a
                // stale one would make a later unlink look for a boot that is not there.
                f->newest_boot_id_prioq_idx = PRIOQ_IDX_NULL;
                return -ENOMEM;
        }
        // Inserted in place, so that the array stays sorted by boot ID for bisection.
        memmove(j->newest_by_boot_id + at + 1, j->newest_by_boot_id + at,
                (j->n_newest_by_boot_id - at) * sizeof(NewestByBootId));
        j->newest_by_boot_id[at] = NewestByBootId{f->newest_boot_id, q.release()};
        j->n_newest_by_boot_id++;
        return 1;
}

void newest_by_boot_id_clear(vx_journal *j) {
        for (size_t i = 0; i < j->n_newest_by_boot_id; i++) {
                Prioq *q = j->newest_by_boot_id[i].prioq;
                // Unlinking removes the top file and so drives the loop to its end. It bisects the
                // array each time, so the array must stay whole until all queues are empty.
                while (auto *f = prioq_peek<JournalFile>(q))
                        journal_file_unlink_newest_by_boot_id(j, f);
                prioq_free(q);
        }
        free(j->newest_by_boot_id);
        j->newest_by_boot_id = nullptr;
        j->n_newest_by_boot_id = 0;
}

} // namespace

extern "C" {

// Refreshes what the reader knows of f's newest entry: boot, times, machine and offset. Returns 1
// when this changed and f was requeued, 0 when nothing is new, -ENODATA when there is no usable
// entry, or another error.
int journal_file_read_tail_timestamp(vx_journal *j, JournalFile *f) {
        assert_se(f->header);
        const Header *h = f->header;
        uint8_t state = h->state;

        if ((j->flags & VX_JOURNAL_ASSUME_IMMUTABLE) && f->newest_entry_offset != 0)
                return 0;
        // An archived file gets no more entries, so a result obtained in that state stays good.
        // One obtained while the file was still in another state is checked once more.
        if (state == f->newest_state && state == STATE_ARCHIVED && f->newest_entry_offset != 0)
                return 0;

        uint64_t offset;
        ObjectType type;
        // Headers differ in length between files, so the field may be read only if header_size
        // reaches past its end. Shorter headers give just the last object, which may be of any
        // type.
        if (le64toh(h->header_size) >= offsetof(Header, tail_entry_offset) + sizeof(h->tail_entry_offset)) {
                offset = le64toh(h->tail_entry_offset);
                type = OBJECT_ENTRY;
        } else {
                offset = le64toh(h->tail_object_offset);
                type = OBJECT_UNUSED;
        }
        if (offset == 0)
                return -ENODATA;
        if (offset == f->newest_entry_offset)
                return 0;

        Object *o = nullptr;
        if (int r = journal_file_move_to_object(f, type, offset, &o); r < 0) {
                log_debug_errno(r, "Failed to move to last object in journal file, ignoring: %m");
                // Not fatal: the offset is cleared as well, so that the fallbacks below supply one
                // that matches the entry they find.
                o = nullptr;
                offset = 0;
        }

        vx_id128_t boot_id;
        uint64_t monotonic, realtime;
        if (o && o->object.type == OBJECT_ENTRY) {
                boot_id = o->entry.boot_id;
                monotonic = le64toh(o->entry.monotonic);
                realtime = le64toh(o->entry.realtime);
        } else if ((le32toh(h->compatible_flags) & HEADER_COMPATIBLE_TAIL_ENTRY_BOOT_ID) && state == STATE_ARCHIVED) {
                boot_id = h->tail_entry_boot_id;
                monotonic = le64toh(h->tail_entry_monotonic);
                realtime = le64toh(h->tail_entry_realtime);
                // The times came from the header, not from an entry read at an offset. This marker
                // is nonzero, so the file counts as known, and equals no real entry offset.
                offset = UINT64_MAX;
        } else {
                Object *e = nullptr;
                uint64_t q = 0;
                int r = journal_file_next_entry(f, 0, DIRECTION_UP, &e, &q);
                if (r < 0)
                        return r;
                if (r == 0)
                        return -ENODATA;
                // If the last object was readable but no entry, its own offset is kept. An
                // unchanged tail then matches at the next call and spares another search
                // backwards; only an unreadable tail takes the found entry's offset.
                if (offset == 0)
                        offset = q;
                boot_id = e->entry.boot_id;
                monotonic = le64toh(e->entry.monotonic);
                realtime = le64toh(e->entry.realtime);
        }

        // Monotonic time counts from boot and realtime from 1970, so an entry with the larger
        // monotonic value is not believable. What was known of the file before stays in place.
        if (monotonic > realtime)
                return -ENODATA;

        // Reached when a fallback arrives at the offset already known. Entries do not change once
        // written, so the same offset with other values means damaged data.
        if (offset == f->newest_entry_offset) {
                bool same = vx_id128_equal(h->machine_id, f->newest_machine_id) &&
                            vx_id128_equal(boot_id, f->newest_boot_id) && monotonic == f->newest_monotonic_usec &&
                            realtime == f->newest_realtime_usec;
                return same ? 0 : -EBADMSG;
        }

        // Must precede the assignments below, since unlinking finds the old queue through the old
        // boot ID. Within the same boot f stays queued and is only moved.
        if (!vx_id128_equal(boot_id, f->newest_boot_id))
                journal_file_unlink_newest_by_boot_id(j, f);

        f->newest_boot_id = boot_id;
        f->newest_monotonic_usec = monotonic;
        f->newest_realtime_usec = realtime;
        f->newest_machine_id = h->machine_id;
        f->newest_entry_offset = offset;
        f->newest_state = state;

        return reshuffle_newest_by_boot_id(j, f);
}

// Takes f out of its boot's queue; a file in no queue is left alone. The boot keeps its place in
// the array even with an empty queue, which lookups treat like an unknown boot.
void journal_file_unlink_newest_by_boot_id(vx_journal *j, JournalFile *f) {
        if (f->newest_boot_id_prioq_idx == PRIOQ_IDX_NULL)
                return;
        NewestByBootId *found = find_boot(j, f->newest_boot_id);
        assert_se(found);
        assert_se(prioq_remove(found->prioq, f, &f->newest_boot_id_prioq_idx) > 0);
        f->newest_boot_id_prioq_idx = PRIOQ_IDX_NULL;
}

// The queue is ordered by what was last read, which may be stale, so the top file is refreshed and
// the top looked at again until it holds. A refresh can push another file up, or move the file to
// another boot and leave none, which gives -ENODATA.
int journal_file_find_newest_for_boot_id(vx_journal *j, vx_id128_t id, JournalFile **ret) {
        JournalFile *prev = nullptr;
        for (unsigned n = 0;; n++) {
                NewestByBootId *found = find_boot(j, id);
                JournalFile *f = found ? prioq_peek<JournalFile>(found->prioq) : nullptr;
                if (!f) {
                        char s[VX_ID128_STRING_MAX];
                        log_debug("Requested delta for boot ID %s, but we have no information about that boot ID.",
                                  vx_id128_to_string(id, s));
                        return -ENODATA;
                }
                // A file set that keeps changing settles for the top after five refreshes.
                if (f == prev || n >= 5) {
                        *ret = f;
                        return 0;
                }
                prev = f;
                int r = journal_file_read_tail_timestamp(j, f);
                if (r < 0) {
                        char s[VX_ID128_STRING_MAX];
                        return log_debug_errno(r,
                                               "Failed to read tail timestamp while trying to find newest journal "
                                               "file for boot ID %s.",
                                               vx_id128_to_string(id, s));
                }
                if (r == 0) {
                        *ret = f;
                        return 0;
                }
        }
}

// Orders two boots by the wall-clock time of their newest entries: -1 when a ended earlier, 1 when
// later. 0 also means undecided, as when either boot is unknown, so it must not be read as the
// boots being equal.
int compare_boot_ids(vx_journal *j, vx_id128_t a, vx_id128_t b) {
        JournalFile *x = nullptr, *y = nullptr;
        if (journal_file_find_newest_for_boot_id(j, a, &x) < 0 || journal_file_find_newest_for_boot_id(j, b, &y) < 0)
                return 0;
        // Clocks of different machines cannot be compared.
        if (!vx_id128_equal(x->newest_machine_id, y->newest_machine_id))
                return 0;
        if (x->newest_realtime_usec != y->newest_realtime_usec)
                return x->newest_realtime_usec < y->newest_realtime_usec ? -1 : 1;
        return 0;
}

} // extern "C"
