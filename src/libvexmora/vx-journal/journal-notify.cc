// The reader's change notification: inotify watches on every journal directory, files and
// subdirectories added and dropped as events arrive, everything looked at again after a queue
// overflow, and the wake-up time for readers on network file systems.
#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "hash-funcs.h"
#include "id128-util.h"
#include "inotify-util.h"
#include "io-util.h"
#include "journal-reader.h"
#include "log.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "time-util.h"

namespace {

// Readers on network file systems, where inotify cannot be trusted, are woken this long after they
// last processed events.
constexpr usec_t NETWORK_WAKEUP_USEC = 2 * USEC_PER_SEC;

// Reports whether the invalidation counter moved since it was last noted, and notes the new value,
// so one invalidation is reported once. It does not check that anything happened at all; callers
// decide that first.
int determine_change(vx_journal *j) {
        bool b = j->current_invalidate_counter != j->last_invalidate_counter;
        j->last_invalidate_counter = j->current_invalidate_counter;
        return b ? VX_JOURNAL_INVALIDATE : VX_JOURNAL_APPEND;
}

// Looks the file up by the path built from directory and name. A file the reader does not hold is
// ignored, as is a failed allocation.
void remove_file_by_name(vx_journal *j, const char *prefix, const char *filename) {
        OwnedStr path{path_join(prefix, filename)};
        if (!path)
                return;
        if (auto *f = static_cast<JournalFile *>(ordered_hashmap_get(j->files, path.get())))
                remove_file_real(j, f);
}

// A reader of explicit files finds no file by enumerating: the files whose paths still hold the
// same inode are the ones seen.
void stamp_unchanged_files(vx_journal *j) {
        for (auto [path, f] : hashmap_entries<const char *, JournalFile *>(j->files)) {
                struct stat st;
                // A path that now leads to another inode, or to nothing, stays unstamped, and
                // process_q_overflow then drops its file.
                if (stat(f->path, &st) >= 0 && stat_inode_same(&st, &f->last_stat))
                        f->last_seen_generation = j->generation;
        }
}

void process_inotify_event(vx_journal *j, const struct inotify_event *e) {
        // An overflow event carries no valid watch descriptor, so it has to be handled before the
        // directory lookup.
        if (e->mask & IN_Q_OVERFLOW) {
                process_q_overflow(j);
                return;
        }
        auto *d = static_cast<JournalWatchDir *>(hashmap_get(j->directories_by_wd, INT_TO_PTR(e->wd)));
        if (!d) {
                // The kernel sends IN_IGNORED once a watch is gone, by which time the directory
                // may already have left the map; that case is expected and not logged.
                if (!(e->mask & IN_IGNORED))
                        log_debug("Unexpected inotify event.");
                return;
        }

        constexpr uint32_t appeared = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB;
        bool named = e->len > 0 && e->name[0];
        // Events about the watched directory itself carry no name, so the length is checked before
        // the name is read. The IN_ISDIR test keeps out a directory that merely has a journal
        // file's suffix.
        if (!(e->mask & IN_ISDIR) && named && (endswith(e->name, ".journal") || endswith(e->name, ".journal~"))) {
                if (e->mask & appeared)
                        (void) add_file_by_name(j, d->path, e->name);
                else if (e->mask & (IN_DELETE | IN_MOVED_FROM | IN_UNMOUNT))
                        remove_file_by_name(j, d->path, e->name);
        } else if (!d->is_root && !named) {
                // Only subdirectories are dropped when they vanish; a root directory stays
                // registered.
                if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))
                        directory_free(d);
        } else if (d->is_root && (e->mask & IN_ISDIR) && named && id128_is_valid(e->name)) {
                // Below a root, only subdirectories named by a valid 128-bit ID are taken in.
                // Their removal arrives through their own watch, in the branch above.
                if (e->mask & appeared)
                        (void) add_directory(j, d->path, e->name);
        }
}

} // namespace

extern "C" {

// With events lost, the state is rebuilt by mark and sweep: the generation is raised first, the
// enumeration marks what it finds, and whatever still has an older generation is removed. Raising
// it later would leave stale entries indistinguishable from fresh ones.
void process_q_overflow(vx_journal *j) {
        j->generation++;
        log_debug("Inotify queue overrun, reiterating everything.");
        (void) reiterate_all_paths(j);
        if (j->no_new_files)
                stamp_unchanged_files(j);

        for (auto [path, f] : hashmap_entries<const char *, JournalFile *>(j->files)) {
                if (f->last_seen_generation == j->generation)
                        continue;
                log_debug("File '%s' hasn't been seen in this enumeration, removing.", f->path);
                remove_file_real(j, f);
        }
        for (auto [path, m] : hashmap_entries<const char *, JournalWatchDir *>(j->directories_by_path)) {
                // Root directories are exempt from the sweep, so they remain even if this
                // enumeration did not reach them.
                if (m->is_root || m->last_seen_generation == j->generation)
                        continue;
                log_debug("Directory '%s' hasn't been seen in this enumeration, removing.", m->path);
                directory_free(m);
        }
        log_debug("Reiteration complete.");
}

// Does nothing before the inotify descriptor exists; vx_journal_get_fd enumerates again after
// creating it, and directories get their watches then. A failed attempt leaves wd at or below
// zero, so a later call may try again.
void directory_watch(vx_journal *j, JournalWatchDir *m, int fd, uint32_t mask) {
        if (m->wd > 0 || j->inotify_fd < 0)
                return;
        m->wd = inotify_add_watch_fd(j->inotify_fd, fd, mask);
        if (m->wd < 0) {
                log_debug_errno(m->wd, "Failed to watch journal directory '%s', ignoring: %m", m->path);
                return;
        }
        int r = hashmap_ensure_put(&j->directories_by_wd, &trivial_hash_ops, INT_TO_PTR(m->wd), m);
        // inotify gives the same descriptor for the same inode, so here the watch belongs to
        // another JournalWatchDir. It must not be removed, as that would stop events for its
        // owner; only this object's wd is reset. In the other error case the watch is this
        // object's own and is taken down.
        if (r == -EEXIST) {
                log_debug_errno(r, "Directory '%s' already being watched under a different path, ignoring: %m",
                                m->path);
                m->wd = -1;
        } else if (r < 0) {
                log_debug_errno(r, "Failed to add watch for journal directory '%s' to hashmap, ignoring: %m", m->path);
                (void) inotify_rm_watch(j->inotify_fd, m->wd);
                m->wd = -1;
        }
}

// Creates the descriptor on first use and returns the same one afterwards. Readers opened as
// immutable, or with inotify turned off, get an error instead.
int vx_journal_get_fd(vx_journal *j) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        assert_return(!FLAGS_SET(j->flags, VX_JOURNAL_ASSUME_IMMUTABLE), -EUNATCH);
        if (j->no_inotify)
                return -EMEDIUMTYPE;
        if (j->inotify_fd >= 0)
                return j->inotify_fd;
        // IN_NONBLOCK is needed because vx_journal_process reads until EAGAIN; a blocking
        // descriptor would hang it after the last event.
        j->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (j->inotify_fd < 0)
                return -errno;
        log_debug("Reiterating files to get inotify watches established.");
        if (int r = reiterate_all_paths(j); r < 0)
                return r;
        return j->inotify_fd;
}

int vx_journal_get_events(vx_journal *j) {
        int r = vx_journal_get_fd(j);
        return r < 0 ? r : POLLIN;
}

// Returns 1 with an absolute CLOCK_MONOTONIC time, or 0 with UINT64_MAX when no timed wake-up is
// needed. On a network file system, processing last done at 10 s gives 12 s. It sets up inotify if
// that has not happened yet.
int vx_journal_get_timeout(vx_journal *j, uint64_t *timeout_usec) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        assert_return(!FLAGS_SET(j->flags, VX_JOURNAL_ASSUME_IMMUTABLE), -EUNATCH);
        assert_return(timeout_usec, -EINVAL);
        if (int r = vx_journal_get_fd(j); r < 0)
                return r;
        if (!j->on_network) {
                *timeout_usec = UINT64_MAX;
                return 0;
        }
        *timeout_usec = j->last_process_usec + NETWORK_WAKEUP_USEC;
        return 1;
}

// Gives 0 for a reader on a network file system, whose caller must also honour
// vx_journal_get_timeout rather than rely on the descriptor alone.
int vx_journal_reliable_fd(vx_journal *j) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        return !j->on_network;
}

int vx_journal_process(vx_journal *j) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        if (j->inotify_fd < 0)
                return VX_JOURNAL_NOP;
        assert_return(!FLAGS_SET(j->flags, VX_JOURNAL_ASSUME_IMMUTABLE), -EUNATCH);

        // Taken even if no event is waiting, so each call restarts the interval that
        // vx_journal_get_timeout counts from. Resetting the counter next limits the result to
        // invalidations caused by this call.
        j->last_process_usec = now(CLOCK_MONOTONIC);
        j->last_invalidate_counter = j->current_invalidate_counter;
        // got becomes true after the first successful read, which separates an empty queue (NOP)
        // from one that has been drained (APPEND or INVALIDATE).
        for (bool got = false;; got = true) {
                union inotify_event_buffer buffer;
                ssize_t l = read(j->inotify_fd, &buffer, sizeof(buffer));
                if (l < 0) {
                        if (errno == EAGAIN || errno == EINTR)
                                return got ? determine_change(j) : VX_JOURNAL_NOP;
                        return -errno;
                }
                for (struct inotify_event *e : inotify_events(&buffer, l))
                        process_inotify_event(j, e);
        }
}

int vx_journal_wait(vx_journal *j, uint64_t timeout_usec) {
        assert_return(j, -EINVAL);
        assert_return(!journal_origin_changed(j), -ECHILD);
        assert_return(!FLAGS_SET(j->flags, VX_JOURNAL_ASSUME_IMMUTABLE), -EUNATCH);

        // The first call sets up the watches and returns without waiting, since changes made
        // before they existed would raise no event.
        if (j->inotify_fd < 0) {
                if (int r = vx_journal_get_fd(j); r < 0)
                        return r;
                // Nobody watched until now: what was deleted meanwhile goes, and the caller looks again.
                for (auto [path, f] : hashmap_entries<const char *, JournalFile *>(j->files)) {
                        int r = journal_file_fstat(f);
                        if (r == -EIDRM)
                                remove_file_real(j, f);
                        else if (r < 0)
                                log_debug_errno(r, "Failed to fstat() journal file '%s', ignoring: %m", f->path);
                }
                return determine_change(j);
        }

        uint64_t t = 0;
        int r = vx_journal_get_timeout(j, &t);
        if (r < 0)
                return r;
        // Turns the absolute wake-up time into a remaining wait and takes the shorter of that and
        // the caller's timeout. At 11.5 s with a wake-up at 12 s, a 5 s timeout shrinks to 0.5 s.
        // A time already past becomes 0 instead of wrapping around.
        if (t != UINT64_MAX) {
                usec_t n = now(CLOCK_MONOTONIC);
                t = t > n ? t - n : 0;
                if (timeout_usec == UINT64_MAX || timeout_usec > t)
                        timeout_usec = t;
        }
        do
                r = fd_wait_for_event(j->inotify_fd, POLLIN, timeout_usec);
        while (r == -EINTR);
        if (r < 0)
                return r;
        // Called after a timeout as well, which renews last_process_usec; with nothing queued the
        // result is VX_JOURNAL_NOP.
        return vx_journal_process(j);
}

} // extern "C"
