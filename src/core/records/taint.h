// The unusual conditions of the host that void the manager's assumptions, as short words.
#pragma once

#include "uid-range.h"

typedef struct Manager Manager;

#ifdef __cplusplus
extern "C" {
#endif

// Whether the user namespace's map (UID_RANGE_USERNS_INSIDE or GID_RANGE_USERNS_INSIDE) leaves out some of the
// ids from root to nobody: 1 short, 0 not short or no map to read, or the reading's error.
int short_uid_gid_range(UIDRangeUsernsMode mode);

// The words of the conditions that hold, in a fixed order; NULL when memory runs out.
char **taint_strv(void);
// The words joined with ":", "" when none holds; NULL when memory runs out.
char *taint_string(void);

// Logs the taint string once per boot (taint_logged), and only for the system manager.
void log_taint_string(Manager *m);

#ifdef __cplusplus
}
#endif
