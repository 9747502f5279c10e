// Which user and group IDs belong to the system, from the distribution's login.defs or built-in
// defaults, and whose log records go to the system journal.
#include "uid-classification.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "alloc-util.h"
#include "chase.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "string-util.h"
#include "user-util.h"

namespace {

constexpr UGIDAllocationRange default_ugid_allocation_range = {
        .system_uid_min = 201,
        .system_uid_max = 999,
        .system_gid_min = 201,
        .system_gid_max = 999,
};

constexpr size_t LOGIN_DEFS_LINE_MAX = 2048;

// The value after key and white space when the line starts so, else NULL.
const char *login_defs_value(const char *line, const char *key) {
        const char *p = startswith(line, key);
        if (!p || !*p || !strchr(" \t", *p))
                return nullptr;
        return p + strspn(p, " \t");
}

} // namespace

int read_login_defs(UGIDAllocationRange *ret, const char *path, const char *root) {
        if (!path)
                path = "/etc/login.defs";

        OwnedFile f;
        int r = chase_and_fopen_unlocked(path, root, CHASE_PREFIX_ROOT, "re", nullptr, f.put());
        if (r == -ENOENT) {
                *ret = default_ugid_allocation_range;
                return 0;
        }
        if (r < 0)
                return log_debug_errno(r, "Failed to open %s: %m", path);

        UGIDAllocationRange defs = default_ugid_allocation_range;
        const struct {
                const char *key;
                uid_t *value;
        } keys[] = {
                {"SYS_UID_MIN", &defs.system_uid_min},
                {"SYS_UID_MAX", &defs.system_uid_max},
                {"SYS_GID_MIN", &defs.system_gid_min},
                {"SYS_GID_MAX", &defs.system_gid_max},
        };
        for (;;) {
                OwnedStr line;
                r = read_line(f.get(), LOGIN_DEFS_LINE_MAX, line.put());
                if (r < 0)
                        return log_debug_errno(r, "Failed to read %s: %m", path);
                if (r == 0)
                        break;
                for (auto k : keys) {
                        const char *v = login_defs_value(line.get(), k.key);
                        if (!v)
                                continue;
                        uid_t id;
                        if (int q = parse_uid(v, &id); q < 0)
                                log_debug_errno(q, "%s: failed to parse %s %s, ignoring: %m", path, k.key, v);
                        else
                                *k.value = std::max<uid_t>(id, 1);
                        break;
                }
        }

        if (defs.system_uid_min > defs.system_uid_max) {
                log_debug("%s: SYS_UID_MIN > SYS_UID_MAX, resetting.", path);
                defs.system_uid_min = std::min<uid_t>(defs.system_uid_max - 1, 201);
        }
        if (defs.system_gid_min > defs.system_gid_max) {
                log_debug("%s: SYS_GID_MIN > SYS_GID_MAX, resetting.", path);
                defs.system_gid_min = std::min<gid_t>(defs.system_gid_max - 1, 201);
        }

        *ret = defs;
        return 1;
}

const UGIDAllocationRange *acquire_ugid_allocation_range(void) {
        static thread_local UGIDAllocationRange defs;
        static thread_local enum { NotRead, Read, Failed } state = NotRead;

        if (state == NotRead)
                state = read_login_defs(&defs, nullptr, nullptr) < 0 ? Failed : Read;
        return state == Read ? &defs : &default_ugid_allocation_range;
}

bool uid_is_system(uid_t uid) {
        return uid <= acquire_ugid_allocation_range()->system_uid_max;
}

bool gid_is_system(gid_t gid) {
        return gid <= acquire_ugid_allocation_range()->system_gid_max;
}

bool uid_for_system_journal(uid_t uid) {
        return uid_is_system(uid) || (uid >= 61184 && uid <= 65519) || uid == UID_NOBODY ||
               (uid >= 0x7FFE0000U && uid <= 0x7FFEFFFFU);
}
