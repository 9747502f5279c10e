// The writer's life cycle of a journal file: the offline transition on a worker thread, hole punching
// in archived files, closing, rotation and the reliable open.
#include "journal-file-util.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "chattr-util.h"
#include "copy-file.h"
#include "errno-util.h"
#include "alloc-util.h"
#include "fd-util.h"
#include "log.h"
#include "set.h"
#include "string-util.h"

void (*journal_file_offline_hook)(JournalFile *f, int32_t state) = nullptr;

namespace {

constexpr size_t HASH_TABLE_READ_BUFFER = 16 * 1024;

uint8_t offline_target(const JournalFile *f) {
        return f->archive ? STATE_ARCHIVED : STATE_OFFLINE;
}

int punch(JournalFile *f, uint64_t offset, uint64_t size) {
        if (fallocate(f->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                      static_cast<off_t>(size)) < 0)
                return -errno;
        return 0;
}

// An archived file gives copy-on-write back: it is never written in place again.
void restore_copy_on_write(JournalFile *f) {
        int r = chattr_full(f->fd, nullptr, 0, FS_NOCOW_FL, nullptr, nullptr, ChattrFlags(0));
        if (r >= 0)
                return;
        errno = -r;
        log_debug_errno(r, "Failed to re-enable copy-on-write for %s: %m, rewriting file", f->path);
        r = copy_file_atomic_at_full(
                f->fd, nullptr, AT_FDCWD, f->path, f->mode, 0, FS_NOCOW_FL,
                CopyFlags(COPY_REPLACE | COPY_FSYNC | COPY_ALL_XATTRS | COPY_HOLES | COPY_VERIFY_LINKED), nullptr,
                nullptr);
        if (r < 0) {
                errno = -r;
                log_debug_errno(r, "Failed to rewrite %s: %m", f->path);
        }
}

void *journal_file_set_offline_thread(void *arg) {
        auto *f = static_cast<JournalFile *>(arg);
        (void) pthread_setname_np(pthread_self(), "journal-offline");
        journal_file_set_offline_internal(f);
        return nullptr;
}

} // namespace

bool journal_file_is_offlining(JournalFile *f) {
        assert_se(f);
        int32_t s = f->offline_state.load();
        return s != OFFLINE_JOINED && s != OFFLINE_DONE;
}

void journal_file_write_final_tag(JournalFile *f) {
        assert_se(f);
}

int journal_file_entry_array_punch_hole(JournalFile *f, uint64_t first, uint64_t n_used) {
        assert_se(f);
        if (n_used == 0 || first == 0)
                return 0;

        uint64_t n = 0, last = 0, last_items = 0, last_size = 0;
        for (uint64_t p = first; p != 0;) {
                Object o;
                if (int r = journal_file_read_object_header(f, OBJECT_ENTRY_ARRAY, p, &o); r < 0)
                        return r;
                last = p;
                last_items = journal_file_entry_array_n_items(f, &o);
                last_size = le64toh(o.object.size);
                n += last_items;
                uint64_t q = le64toh(o.entry_array.next_entry_array_offset);
                // Chains only go forward; a link backwards would walk for ever.
                if (q != 0 && q <= p)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Detected entry array loop in %s, refusing.",
                                               f->path);
                p = q;
        }
        if (n < n_used)
                return -EBADMSG;
        if (n == n_used)
                return 0;

        uint64_t item_size = journal_file_compact(f) ? 4 : 8;
        uint64_t used_in_last = n_used - (n - last_items);
        uint64_t offset = last + offsetof(EntryArrayObject, items) + used_in_last * item_size;
        uint64_t end = last + last_size;
        if (end <= offset || end - offset < JOURNAL_FILE_HOLE_MIN)
                return 0;
        if (int r = punch(f, offset, end - offset); r < 0) {
                errno = -r;
                if (ERRNO_IS_NOT_SUPPORTED(r))
                        return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                               "Hole punching not supported by backing file system, skipping.");
                return log_debug_errno(r, "Failed to punch hole in entry array of %s: %m", f->path);
        }
        return 0;
}

void journal_file_punch_holes(JournalFile *f) {
        assert_se(f);
        Header *h = f->header;
        if (journal_file_entry_array_punch_hole(f, le64toh(h->entry_array_offset), le64toh(h->n_entries)) != 0)
                return;

        uint64_t table = le64toh(h->data_hash_table_offset), table_size = le64toh(h->data_hash_table_size);
        HashItem items[HASH_TABLE_READ_BUFFER / sizeof(HashItem)];
        for (uint64_t done = 0; done < table_size;) {
                size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(items), table_size - done));
                want -= want % sizeof(HashItem);
                ssize_t n = pread(f->fd, items, want, static_cast<off_t>(table + done));
                if (n < 0) {
                        log_debug_errno(errno, "Failed to read hash table items: %m");
                        return;
                }
                size_t n_items = static_cast<size_t>(n) / sizeof(HashItem);
                if (n_items == 0)
                        return;
                done += n_items * sizeof(HashItem);

                for (size_t i = 0; i < n_items; i++) {
                        for (uint64_t p = le64toh(items[i].head_hash_offset); p != 0;) {
                                Object o;
                                if (int r = journal_file_read_object_header(f, OBJECT_DATA, p, &o); r < 0) {
                                        errno = -r;
                                        log_debug_errno(r, "Invalid data object: %m, ignoring");
                                        break;
                                }
                                uint64_t n_entries = le64toh(o.data.n_entries);
                                if (n_entries > 0 &&
                                    journal_file_entry_array_punch_hole(f, le64toh(o.data.entry_array_offset),
                                                                        n_entries - 1) == -EOPNOTSUPP)
                                        return;
                                uint64_t q = le64toh(o.data.next_hash_offset);
                                // A damaged chain that points back must not keep the worker walking.
                                if (q != 0 && q <= p) {
                                        log_debug("Detected hash item loop in %s, ignoring.", f->path);
                                        break;
                                }
                                p = q;
                        }
                }
        }
}

void journal_file_end_punch_hole(JournalFile *f) {
        assert_se(f);
        uint64_t end = 0;
        if (int r = journal_file_tail_end_by_pread(f, &end); r < 0) {
                errno = -r;
                log_debug_errno(r, "Failed to determine end of tail object: %m");
                return;
        }
        uint64_t size = static_cast<uint64_t>(f->last_stat.st_size);
        // A tail object past the known size means the stat data is stale: leave the file alone.
        if (end >= size || size - end < JOURNAL_FILE_HOLE_MIN)
                return;
        if (int r = punch(f, end, size - end); r < 0) {
                errno = -r;
                if (ERRNO_IS_NOT_SUPPORTED(r))
                        log_debug("Hole punching not supported by backing file system, skipping.");
                else
                        log_debug_errno(r, "Failed to punch hole at end of journal file %s: %m", f->path);
        }
}

void journal_file_set_offline_internal(JournalFile *f) {
        assert_se(f);
        assert_se(f->fd >= 0);
        assert_se(f->header);

        for (;;) {
                int32_t s = f->offline_state.load();
                if (journal_file_offline_hook)
                        journal_file_offline_hook(f, s);
                switch (s) {
                case OFFLINE_CANCEL:
                        if (f->offline_state.compare_exchange_strong(s, OFFLINE_DONE))
                                return;
                        continue;
                case OFFLINE_AGAIN_FROM_SYNCING:
                case OFFLINE_AGAIN_FROM_OFFLINING:
                        (void) f->offline_state.compare_exchange_strong(s, OFFLINE_SYNCING);
                        continue;
                case OFFLINE_SYNCING: {
                        if (f->archive) {
                                journal_file_end_punch_hole(f);
                                journal_file_punch_holes(f);
                        }
                        (void) fsync(f->fd);
                        if (!f->offline_state.compare_exchange_strong(s, OFFLINE_OFFLINING))
                                continue;
                        f->header->state = offline_target(f);
                        (void) fsync(f->fd);
                        if (f->archive)
                                restore_copy_on_write(f);
                        continue;
                }
                case OFFLINE_OFFLINING:
                        if (f->offline_state.compare_exchange_strong(s, OFFLINE_DONE))
                                return;
                        continue;
                case OFFLINE_DONE:
                        return;
                case OFFLINE_JOINED:
                default:
                        log_debug("OFFLINE_JOINED unexpected offline state for journal_file_set_offline_internal()");
                        return;
                }
        }
}

int journal_file_set_offline(JournalFile *f, bool wait) {
        assert_se(f);
        if (!journal_file_writable(f))
                return -EPERM;
        if (f->fd < 0 || !f->header)
                return -EINVAL;

        if (!journal_file_is_offlining(f) && f->header->state == offline_target(f))
                return journal_file_set_offline_thread_join(f);

        // A running transition starts over, so that it also covers what was written since.
        for (;;) {
                int32_t s = f->offline_state.load();
                int32_t to;
                switch (s) {
                case OFFLINE_SYNCING:
                case OFFLINE_CANCEL:
                        to = OFFLINE_AGAIN_FROM_SYNCING;
                        break;
                case OFFLINE_OFFLINING:
                        to = OFFLINE_AGAIN_FROM_OFFLINING;
                        break;
                case OFFLINE_AGAIN_FROM_SYNCING:
                case OFFLINE_AGAIN_FROM_OFFLINING:
                        to = s;
                        break;
                default:
                        to = -1;
                        break;
                }
                if (to < 0)
                        break;
                if (!f->offline_state.compare_exchange_strong(s, to))
                        continue;
                return wait ? journal_file_set_offline_thread_join(f) : 0;
        }

        if (int r = journal_file_set_offline_thread_join(f); r < 0)
                return r;
        f->offline_state.store(OFFLINE_SYNCING);

        if (wait) {
                journal_file_set_offline_internal(f);
                assert_se(f->offline_state.load() == OFFLINE_DONE);
                f->offline_state.store(OFFLINE_JOINED);
                return 0;
        }

        // The worker touches the mapped header: a SIGBUS there must reach the cache's handler.
        sigset_t all, saved;
        (void) sigfillset(&all);
        (void) sigdelset(&all, SIGBUS);
        if (int r = pthread_sigmask(SIG_BLOCK, &all, &saved); r != 0) {
                f->offline_state.store(OFFLINE_JOINED);
                return -r;
        }
        int r = pthread_create(&f->offline_thread, nullptr, journal_file_set_offline_thread, f);
        int q = pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (r != 0) {
                f->offline_state.store(OFFLINE_JOINED);
                return -r;
        }
        if (q != 0)
                return -q;
        return 0;
}

JournalFile *journal_file_offline_close(JournalFile *f) {
        if (!f)
                return nullptr;

        journal_file_write_final_tag(f);

        int enabled = 0;
        if (f->post_change_timer && vx_event_source_get_enabled(f->post_change_timer, &enabled) >= 0 &&
            enabled != VX_EVENT_OFF)
                journal_file_post_change(f);
        f->post_change_timer = vx_event_source_disable_unref(f->post_change_timer);

        (void) journal_file_set_offline(f, true);
        return journal_file_close(f);
}

JournalFile *journal_file_initiate_close(JournalFile *f, Set *deferred_closes) {
        if (!f)
                return nullptr;
        if (deferred_closes) {
                int r = set_put(deferred_closes, f);
                if (r >= 0) {
                        (void) journal_file_set_offline(f, false);
                        return nullptr;
                }
                errno = -r;
                log_debug_errno(r, "Failed to add file to deferred close set, closing immediately.");
        }
        return journal_file_offline_close(f);
}

int journal_file_rotate(JournalFile **f, MMapCache *mmap_cache, JournalFileFlags file_flags,
                        uint64_t compress_threshold_bytes, Set *deferred_closes) {
        assert_se(f);
        assert_se(*f);

        journal_file_write_final_tag(*f);

        OwnedStr path;
        if (int r = journal_file_archive(*f, path.put()); r < 0)
                return r;

        // At most one transition per writer stays outstanding.
        for (JournalFile *old; (old = static_cast<JournalFile *>(set_steal_first(deferred_closes)));)
                (void) journal_file_offline_close(old);

        JournalFile *new_file = nullptr;
        int r = journal_file_open(-EBADF, path.get(), (*f)->open_flags, file_flags, (*f)->mode,
                                  compress_threshold_bytes, nullptr, mmap_cache, *f, &new_file);
        (void) journal_file_initiate_close(*f, deferred_closes);
        *f = new_file;
        return r;
}

int journal_file_open_reliably(const char *fname, int open_flags, JournalFileFlags file_flags, mode_t mode,
                               uint64_t compress_threshold_bytes, JournalMetrics *metrics, MMapCache *mmap_cache,
                               JournalFile **ret) {
        assert_se(fname);
        assert_se(ret);

        int r = journal_file_open(-EBADF, fname, open_flags, file_flags, mode, compress_threshold_bytes, metrics,
                                  mmap_cache, nullptr, ret);
        if (!IN_SET(r, -EBADMSG, -EADDRNOTAVAIL, -ENODATA, -EHOSTDOWN, -EPROTONOSUPPORT, -EBUSY, -ESHUTDOWN, -EIO,
                    -EIDRM))
                return r;
        if ((open_flags & O_ACCMODE) == O_RDONLY || !(open_flags & O_CREAT) || !endswith(fname, ".journal"))
                return r;

        errno = -r;
        log_warning_errno(r, "File %s corrupted or uncleanly shut down, renaming and replacing.", fname);

        // An unclean shutdown is the common case here: the old file stays readable under its new name,
        // and the new one goes on with its numbering.
        JournalFile *old = nullptr;
        int q = journal_file_open(-EBADF, fname, open_flags & ~(O_ACCMODE | O_CREAT | O_EXCL), file_flags, 0,
                                  compress_threshold_bytes, nullptr, mmap_cache, nullptr, &old);
        if (q < 0) {
                errno = -q;
                log_debug_errno(q, "Failed to continue sequence from file %s, ignoring: %m", fname);
        }

        if (q = journal_file_dispose(AT_FDCWD, fname); q < 0) {
                (void) journal_file_offline_close(old);
                return q;
        }

        r = journal_file_open(-EBADF, fname, open_flags, file_flags, mode, compress_threshold_bytes, metrics,
                              mmap_cache, old, ret);
        (void) journal_file_offline_close(old);
        return r;
}
