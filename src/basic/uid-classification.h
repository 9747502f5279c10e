// Which user and group IDs belong to the system, from the distribution's login.defs or built-in
// defaults, and whose log records go to the system journal.
#pragma once

#include <stdbool.h>
#include <sys/types.h>

typedef struct UGIDAllocationRange {
        uid_t system_uid_min;
        uid_t system_uid_max;
        gid_t system_gid_min;
        gid_t system_gid_max;
} UGIDAllocationRange;

#ifdef __cplusplus
extern "C" {
#endif

// The SYS_[UG]ID_{MIN,MAX} keys of path (NULL: "/etc/login.defs") resolved below root (NULL: none),
// over the defaults. Returns 1 when read, 0 with the defaults when the file does not exist, or -errno
// (-ENOBUFS for an overlong line).
int read_login_defs(UGIDAllocationRange *ret, const char *path, const char *root);
// The range of the running system, read once per thread; the defaults when that failed.
const UGIDAllocationRange *acquire_ugid_allocation_range(void);

bool uid_is_system(uid_t uid);
bool gid_is_system(gid_t gid);
// System users, the dynamic and container ranges and nobody log to the system journal.
bool uid_for_system_journal(uid_t uid);

#ifdef __cplusplus
}
#endif
