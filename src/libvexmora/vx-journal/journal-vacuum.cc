// Vacuuming a journal directory: archived ("…@id-seqnum-realtime.journal") and set-aside
// ("…@realtime-random.journal~") files are deleted, empty ones always, the rest oldest first until the
// limits hold.
#include "journal-vacuum.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "dirent-util.h"
#include "fd-util.h"
#include "format-util.h"
#include "fs-atomic.h"
#include "journal-def.h"
#include "log.h"
#include "ratelimit.h"
#include "string-util.h"
#include "xattr-util.h"

namespace {

// At most 3 of each delete warning a minute, a new error starting the count afresh.
using DeleteWarning = KeyedMessageLimit;

__attribute__((format(printf, 3, 4))) void log_delete_failure(DeleteWarning &m, int error, const char *format, ...) {
        m.rekey(error);
        unsigned dropped = 0;
        if (log_get_max_level() < LOG_DEBUG && !m.admit(&dropped))
                return;
        char text[LINE_MAX];
        va_list ap;
        va_start(ap, format);
        errno = -error;
        (void) vsnprintf(text, sizeof(text), format, ap);
        va_end(ap);
        if (dropped > 0)
                log_warning_errno(error, "%s (Dropped %u similar message(s))", text, dropped);
        else
                log_warning_errno(error, "%s", text);
}

const char *bytes(char *buf, size_t l, uint64_t n) {
        return format_bytes_full(buf, l, n, FORMAT_BYTES_BINARY | FORMAT_BYTES_TENTHS | FORMAT_BYTES_SUFFIX_B);
}

// The "@" and "-" of a name sit at fixed distances from its end.
bool has_shape(const char *name, size_t min_length, size_t at, size_t dash1, size_t dash2) {
        size_t n = strlen(name);
        if (n < min_length)
                return false;
        if (name[n - at - 1] != '@' || name[n - dash1 - 1] != '-')
                return false;
        return dash2 == 0 || name[n - dash2 - 1] == '-';
}

// 1 with the name's id, seqnum and realtime for an archived name, 0 for an active file.
int parse_archived(const char *name, vx_id128_t *id, uint64_t *seqnum, uint64_t *realtime) {
        if (!has_shape(name, 75, 74, 41, 24))
                return 0;
        size_t n = strlen(name);
        char hex[33];
        memcpy(hex, name + n - 74, 32);
        hex[32] = 0;
        if (vx_id128_from_string(hex, id) < 0)
                return 0;
        unsigned long long s, r;
        if (sscanf(name + n - 41, "%16llx-%16llx.journal", &s, &r) != 2)
                return 0;
        *seqnum = s;
        *realtime = r;
        return 1;
}

int parse_disposed(const char *name, uint64_t *realtime) {
        if (!has_shape(name, 43, 42, 25, 0))
                return 0;
        unsigned long long r, ignored;
        if (sscanf(name + strlen(name) - 42, "%16llx-%16llx.journal~", &r, &ignored) != 2)
                return 0;
        *realtime = r;
        return 1;
}

// 1 when the file holds no entries, 0 when it does, -errno.
int journal_file_empty(int dir_fd, const char *name) {
        int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOATIME);
        if (fd < 0)
                fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
                return -errno;
        OwnedFd owned{fd};
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        if (st.st_size < static_cast<off_t>(sizeof(Header)))
                return 1;
        uint64_t n = 0;
        ssize_t k = pread(fd, &n, sizeof(n), offsetof(Header, n_entries));
        if (k < 0)
                return -errno;
        if (k != sizeof(n))
                return -EIO;
        return le64toh(n) == 0;
}

void patch_realtime(int dir_fd, const char *name, const struct stat *st, uint64_t *realtime) {
        for (const struct timespec *ts : {&st->st_ctim, &st->st_atim, &st->st_mtim}) {
                usec_t x = timespec_load(ts);
                if (timestamp_is_set(x) && x < *realtime)
                        *realtime = x;
        }
        usec_t crtime = 0;
        if (fd_getcrtime_at(dir_fd, name, AT_SYMLINK_FOLLOW, &crtime) >= 0 && timestamp_is_set(crtime) &&
            crtime < *realtime)
                *realtime = crtime;
}

// Groups one sequence-number space's files together, in sequence-number order.
bool by_space(const vacuum_info &a, const vacuum_info &b) {
        if (a.have_seqnum != b.have_seqnum)
                return a.have_seqnum;
        if (a.have_seqnum) {
                if (int c = memcmp(a.seqnum_id.bytes, b.seqnum_id.bytes, 16); c != 0)
                        return c < 0;
                if (a.seqnum != b.seqnum)
                        return a.seqnum < b.seqnum;
        }
        return strcmp(a.filename, b.filename) < 0;
}

bool same_space(const vacuum_info &a, const vacuum_info &b) {
        return a.have_seqnum && b.have_seqnum && vx_id128_equal(a.seqnum_id, b.seqnum_id);
}

// Time, then id or name: total between files of different spaces.
int by_time(const vacuum_info &a, const vacuum_info &b) {
        if (a.realtime != b.realtime)
                return a.realtime < b.realtime ? -1 : 1;
        if (a.have_seqnum && b.have_seqnum)
                if (int c = memcmp(a.seqnum_id.bytes, b.seqnum_id.bytes, 16); c != 0)
                        return c;
        return strcmp(a.filename, b.filename);
}

} // namespace

int vacuum_info_compare(const vacuum_info *a, const vacuum_info *b) {
        if (same_space(*a, *b))
                return a->seqnum < b->seqnum ? -1 : a->seqnum > b->seqnum ? 1 : 0;
        return by_time(*a, *b);
}

// The pairwise rule above is not transitive across spaces (A < B by sequence number, B < C < A by
// time), so no sort may be handed it. Each space is put in sequence-number order first, then the spaces
// are merged by the time of the oldest file each has left.
int vacuum_info_sort(vacuum_info *list, size_t n) {
        if (n < 2)
                return 0;
        std::sort(list, list + n, by_space);

        struct Run {
                size_t next, end;
        };
        Owned<Run, free> runs{malloc_array<Run>(n)};
        Owned<vacuum_info, free> out{malloc_array<vacuum_info>(n)};
        if (!runs || !out)
                return -ENOMEM;
        size_t n_runs = 0;
        for (size_t i = 0; i < n;) {
                size_t j = i + 1;
                while (j < n && same_space(list[i], list[j]))
                        j++;
                runs.get()[n_runs++] = {i, j};
                i = j;
        }

        // A min-heap of runs by their next file.
        Run *heap = runs.get();
        auto later = [list](const Run &a, const Run &b) { return by_time(list[a.next], list[b.next]) > 0; };
        std::make_heap(heap, heap + n_runs, later);
        for (size_t k = 0; k < n; k++) {
                std::pop_heap(heap, heap + n_runs, later);
                Run &r = heap[n_runs - 1];
                out.get()[k] = list[r.next++];
                if (r.next == r.end)
                        n_runs--;
                else
                        std::push_heap(heap, heap + n_runs, later);
        }
        memcpy(static_cast<void *>(list), out.get(), n * sizeof(vacuum_info));
        return 0;
}

vacuum_info *vacuum_info_array_free(vacuum_info *list, size_t n) {
        for (size_t i = 0; list && i < n; i++)
                free(list[i].filename);
        free(list);
        return nullptr;
}

int journal_directory_vacuum(const char *directory, uint64_t max_use, uint64_t n_max_files, usec_t max_retention_usec,
                             usec_t *oldest_usec, bool verbose) {
        static DeleteWarning empty_failed, delete_failed;
        assert_se(directory);

        if (max_use == 0 && n_max_files == 0 && max_retention_usec == 0)
                return 0;

        usec_t retention_limit = 0;
        if (max_retention_usec > 0) {
                usec_t n = now(CLOCK_REALTIME);
                retention_limit = n == USEC_INFINITY       ? USEC_INFINITY
                                  : n > max_retention_usec ? n - max_retention_usec
                                                           : 0;
        }

        OwnedDir d{opendir(directory)};
        if (!d)
                return -errno;
        int dir_fd = dirfd(d.get());
        int level = verbose ? LOG_INFO : LOG_DEBUG;

        vacuum_info *list = nullptr;
        size_t n_list = 0;
        auto list_guard = ScopeGuard{[&] { vacuum_info_array_free(list, n_list); }};
        uint64_t sum = 0, freed = 0, n_active = 0;
        char buf[FORMAT_BYTES_MAX];

        for (;;) {
                errno = 0;
                struct dirent *de = readdir_ensure_type(d.get());
                if (!de) {
                        if (errno != 0)
                                return -errno;
                        break;
                }

                struct stat st;
                if (fstatat(dir_fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
                        log_debug_errno(errno, "Failed to stat file %s while vacuuming, ignoring: %m", de->d_name);
                        continue;
                }
                if (!S_ISREG(st.st_mode))
                        continue;
                uint64_t usage = static_cast<uint64_t>(st.st_blocks) * 512;

                vx_id128_t id = {};
                uint64_t seqnum = 0, realtime = 0;
                bool have_seqnum;
                if (endswith(de->d_name, ".journal")) {
                        if (!parse_archived(de->d_name, &id, &seqnum, &realtime)) {
                                n_active++;
                                sum += usage;
                                continue;
                        }
                        have_seqnum = true;
                } else if (endswith(de->d_name, ".journal~")) {
                        if (!parse_disposed(de->d_name, &realtime)) {
                                n_active++;
                                sum += usage;
                                continue;
                        }
                        have_seqnum = false;
                } else {
                        log_debug("Not vacuuming unknown file %s.", de->d_name);
                        continue;
                }

                int r = journal_file_empty(dir_fd, de->d_name);
                if (r < 0) {
                        errno = -r;
                        log_debug_errno(r, "Failed check if %s is empty, ignoring: %m", de->d_name);
                        continue;
                }
                if (r > 0) {
                        r = unlinkat_deallocate(dir_fd, de->d_name, UnlinkDeallocateFlags(0));
                        if (r >= 0) {
                                log_full(level, "Deleted empty archived journal %s/%s (%s).", directory, de->d_name,
                                         bytes(buf, sizeof(buf), usage));
                                freed += usage;
                        } else if (r != -ENOENT)
                                log_delete_failure(empty_failed, r, "Failed to delete empty archived journal %s/%s: %m",
                                                   directory, de->d_name);
                        continue;
                }

                patch_realtime(dir_fd, de->d_name, &st, &realtime);
                OwnedStr name{strdup(de->d_name)};
                if (!name || !GREEDY_REALLOC(&list, n_list + 1))
                        return -ENOMEM;
                list[n_list++] = {usage, name.release(), realtime, id, seqnum, have_seqnum};
                sum += usage;
        }

        if (int r = vacuum_info_sort(list, n_list); r < 0)
                return r;

        size_t i = 0;
        for (; i < n_list; i++) {
                uint64_t left = n_active + n_list - i;
                if ((max_retention_usec == 0 || list[i].realtime >= retention_limit) &&
                    (max_use == 0 || sum <= max_use) && (n_max_files == 0 || left <= n_max_files))
                        break;
                int r = unlinkat_deallocate(dir_fd, list[i].filename, UnlinkDeallocateFlags(0));
                if (r >= 0) {
                        log_full(level, "Deleted archived journal %s/%s (%s).", directory, list[i].filename,
                                 bytes(buf, sizeof(buf), list[i].usage));
                        freed += list[i].usage;
                        sum = sum > list[i].usage ? sum - list[i].usage : 0;
                } else if (r != -ENOENT)
                        log_delete_failure(delete_failed, r, "Failed to delete archived journal %s/%s: %m", directory,
                                           list[i].filename);
        }
        if (oldest_usec && i < n_list && (*oldest_usec == 0 || *oldest_usec > list[i].realtime))
                *oldest_usec = list[i].realtime;

        log_full(level, "Vacuuming done, freed %s of archived journals from %s.", bytes(buf, sizeof(buf), freed),
                 directory);
        return 0;
}
