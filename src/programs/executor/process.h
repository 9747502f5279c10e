// The process attributes set while the executor still runs with the manager's rights.
#pragma once

#include "exec-context.h"

namespace executor {

// UMask=, Nice=, OOMScoreAdjust=, CoredumpFilter=, IO and CPU scheduling, CPUAffinity=, the NUMA
// policy, TimerSlackNSec=, the limits, KeyringMode=, the signal state, SecureBits= and
// CapabilityBoundingSet=; the last two only for a sandboxed command. Returns 0 or the exit status of
// the failed step.
int apply_process_attributes(const ExecContext &c, bool sandboxed);

} // namespace executor
