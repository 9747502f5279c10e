// Sets of user or group ID intervals: built from "A-B" texts and the maps of user namespaces, and
// asked whether IDs are covered, overlap, or which is the next lower one.
#include "uid-range.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "fd-util.h"
#include "log.h"
#include "process-util.h"
#include "sort-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "user-util.h"

UIDRange *uid_range_free(UIDRange *range) {
        if (range) {
                free(range->entries);
                free(range);
        }
        return nullptr;
}

int uid_range_entry_compare(const UIDRangeEntry *a, const UIDRangeEntry *b) {
        if (a->start != b->start)
                return a->start < b->start ? -1 : 1;
        if (a->count != b->count)
                return a->count < b->count ? -1 : 1;
        return 0;
}

void uid_range_coalesce(UIDRange *range) {
        if (!range || range->n_entries == 0)
                return;
        typed_qsort(range->entries, range->n_entries, uid_range_entry_compare);

        // Ends are taken in 64 bits: an entry may reach the last ID.
        for (size_t i = 0; i < range->n_entries; i++) {
                UIDRangeEntry *x = range->entries + i;
                while (i + 1 < range->n_entries) {
                        UIDRangeEntry *y = x + 1;
                        uint64_t x_end = static_cast<uint64_t>(x->start) + x->count,
                                 y_end = static_cast<uint64_t>(y->start) + y->count;
                        if (y->start > x_end || x->start > y_end)
                                break;
                        uint64_t start = std::min(x->start, y->start), end = std::max(x_end, y_end);
                        x->start = static_cast<uid_t>(start);
                        x->count = static_cast<uid_t>(end - start);
                        memmove(y, y + 1, (range->n_entries - i - 2) * sizeof *y);
                        range->n_entries--;
                }
        }
}

int uid_range_add_internal(UIDRange **range, uid_t start, uid_t count, bool coalesce) {
        assert_se(range);
        if (count == 0)
                return 0;
        if (start > UINT32_MAX - count)
                return -ERANGE;

        OwnedUIDRange created;
        UIDRange *r = *range;
        if (!r) {
                created = OwnedUIDRange{static_cast<UIDRange *>(calloc(1, sizeof(UIDRange)))};
                if (!created)
                        return -ENOMEM;
                r = created.get();
        }
        if (!GREEDY_REALLOC(&r->entries, r->n_entries + 1))
                return -ENOMEM;
        r->entries[r->n_entries++] = UIDRangeEntry{.start = start, .count = count};
        if (coalesce)
                uid_range_coalesce(r);

        if (created)
                *range = TAKE_PTR(created);
        return 0;
}

int uid_range_add_str(UIDRange **range, const char *s) {
        uid_t lower, upper;
        if (int r = parse_uid_range(s, &lower, &upper); r < 0)
                return r;
        return uid_range_add_internal(range, lower, upper - lower + 1, true);
}

bool uid_range_covers(const UIDRange *range, uid_t start, uid_t count) {
        if (count == 0)
                return true;
        if (start > UINT32_MAX - count || !range || range->n_entries == 0)
                return false;
        for (size_t i = 0; i < range->n_entries; i++) {
                const UIDRangeEntry *e = range->entries + i;
                if (start >= e->start &&
                    static_cast<uint64_t>(start) + count <= static_cast<uint64_t>(e->start) + e->count)
                        return true;
        }
        return false;
}

bool uid_range_overlaps(const UIDRange *range, uid_t start, uid_t count) {
        if (!range)
                return false;
        if (start > UINT32_MAX - count)
                count = UINT32_MAX - start;
        if (count == 0)
                return false;
        // Half-open intervals: an entry beginning right after ours shares no ID with it.
        for (size_t i = 0; i < range->n_entries; i++) {
                const UIDRangeEntry *e = range->entries + i;
                if (static_cast<uint64_t>(start) < static_cast<uint64_t>(e->start) + e->count &&
                    static_cast<uint64_t>(e->start) < static_cast<uint64_t>(start) + count)
                        return true;
        }
        return false;
}

bool uid_range_equal(const UIDRange *a, const UIDRange *b) {
        if (a == b)
                return true;
        if (!a || !b || a->n_entries != b->n_entries)
                return false;
        for (size_t i = 0; i < a->n_entries; i++)
                if (uid_range_entry_compare(a->entries + i, b->entries + i) != 0)
                        return false;
        return true;
}

int uid_range_next_lower(const UIDRange *range, uid_t *uid) {
        assert_se(uid);
        if (*uid == 0 || !range)
                return -EBUSY;

        uid_t candidate = *uid - 1, found = 0;
        bool have = false;
        for (size_t i = 0; i < range->n_entries; i++) {
                const UIDRangeEntry *e = range->entries + i;
                uid_t last = e->start + e->count - 1;
                if (candidate >= e->start && candidate <= last) {
                        *uid = candidate;
                        return 1;
                }
                if (last < candidate && (!have || last > found)) {
                        found = last;
                        have = true;
                }
        }
        if (!have)
                return -EBUSY;
        *uid = found;
        return 1;
}

int uid_map_read_one(FILE *f, uid_t *ret_base, uid_t *ret_shift, uid_t *ret_range) {
        unsigned a, b, c;
        errno = 0;
        int k = fscanf(f, "%u %u %u\n", &a, &b, &c);
        if (k == EOF)
                return errno > 0 ? -errno : -ENOMSG;
        if (k != 3)
                return -EBADMSG;
        *ret_base = a;
        *ret_shift = b;
        *ret_range = c;
        return 0;
}

int uid_range_load_userns(const char *path, UIDRangeUsernsMode mode, UIDRange **ret) {
        assert_se(mode >= 0 && mode < _UID_RANGE_USERNS_MODE_MAX);
        assert_se(ret);
        bool gid = IN_SET(mode, GID_RANGE_USERNS_INSIDE, GID_RANGE_USERNS_OUTSIDE);
        if (!path)
                path = gid ? "/proc/self/gid_map" : "/proc/self/uid_map";

        OwnedFile f{fopen(path, "re")};
        if (!f) {
                if (errno == ENOENT && startswith(path, "/proc/"))
                        return proc_mounted() > 0 ? -EOPNOTSUPP : -ENOSYS;
                return -errno;
        }

        OwnedUIDRange range{static_cast<UIDRange *>(calloc(1, sizeof(UIDRange)))};
        if (!range)
                return -ENOMEM;
        bool outside = IN_SET(mode, UID_RANGE_USERNS_OUTSIDE, GID_RANGE_USERNS_OUTSIDE);
        for (;;) {
                uid_t inside_id, outside_id, count;
                int r = uid_map_read_one(f.get(), &inside_id, &outside_id, &count);
                if (r == -ENOMSG)
                        break;
                if (r < 0)
                        return r;
                UIDRange *p = range.get();
                if (r = uid_range_add_internal(&p, outside ? outside_id : inside_id, count, false); r < 0)
                        return r;
        }
        uid_range_coalesce(range.get());
        *ret = TAKE_PTR(range);
        return 0;
}

int uid_range_load_userns_by_fd(int userns_fd, UIDRangeUsernsMode mode, UIDRange **ret) {
        assert_se(userns_fd >= 0);
        assert_se(mode >= 0 && mode < _UID_RANGE_USERNS_MODE_MAX);
        assert_se(ret);

        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
                return -errno;
        OwnedFd rfd{p[0]}, wfd{p[1]};

        pid_t pid;
        // The namespace descriptor is kept too: the child cannot join a namespace it closed.
        int keep[] = {wfd.get(), userns_fd};
        int r = safe_fork_full("(vx-mkuserns)", nullptr, keep, ELEMENTSOF(keep),
                               FORK_CLOSE_ALL_FDS | FORK_DEATHSIG_SIGKILL, &pid);
        if (r < 0)
                return r;
        if (r == 0) {
                if (setns(userns_fd, CLONE_NEWUSER) < 0) {
                        log_debug_errno(errno, "Failed to join userns: %m");
                        _exit(EXIT_FAILURE);
                }
                (void) close(userns_fd);
                if (write(keep[0], "x", 1) != 1) {
                        log_debug_errno(errno, "Failed to write to fifo: %m");
                        _exit(EXIT_FAILURE);
                }
                freeze();
        }
        ScopeGuard kill_child{[&] { sigkill_waitp(&pid); }};

        wfd.reset();
        char c;
        ssize_t n = read(rfd.get(), &c, 1);
        if (n < 0)
                return -errno;
        if (n == 0 || c != 'x')
                return -EPROTO;

        bool gid = IN_SET(mode, GID_RANGE_USERNS_INSIDE, GID_RANGE_USERNS_OUTSIDE);
        return uid_range_load_userns(ProcPath(pid, gid ? "gid_map" : "uid_map").get(), mode, ret);
}
