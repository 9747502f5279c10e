// The process attributes set while the executor still runs with the manager's rights.
#pragma once

#include <sys/types.h>

#include "exec-context.h"

namespace executor {

// UMask=, Nice=, OOMScoreAdjust=, CoredumpFilter=, IO and CPU scheduling, CPUAffinity=, the NUMA
// policy, TimerSlackNSec=, the limits, the signal state, SecureBits= and
// CapabilityBoundingSet=; the last two only for a sandboxed command. Returns 0 or the exit status of
// the failed step.
int apply_process_attributes(const ExecContext &c, bool sandboxed);
// KeyringMode=: a session keyring of the unit's own, owned by the user the command runs as (uid and
// gid, or the manager's where invalid), with "shared" linking that user's keyring into it. Returns 0
// or the exit status of the failed step.
int setup_keyring(const ExecContext &c, uid_t uid, gid_t gid);

} // namespace executor
