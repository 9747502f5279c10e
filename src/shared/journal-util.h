// What a tool tells the user after opening a journal reader: missing permissions (with a hint on the
// groups that would help) and files passed over, and the journal of a running container.
#pragma once

#include <stdbool.h>

#include "vexmora/vx-journal.h"

#ifdef __cplusplus
extern "C" {
#endif

// True when permissions kept some file closed.
bool journal_access_blocked(vx_journal *j);
// Logs the hint and one warning per kind of file passed over. Returns 0, or -EACCES when permissions
// kept every file closed.
int journal_access_check_and_warn(vx_journal *j, bool quiet, bool want_other_users);
// A reader of the journals below the root of the container, which the machine manager opens for us.
// Returns 0, -EPERM when not run as root, or the error of the bus call or of opening (all logged).
int journal_open_machine(vx_journal **ret, const char *machine, int flags);

#ifdef __cplusplus
}
#endif
