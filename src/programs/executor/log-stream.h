// Standard output and error as log records: the log stream, or the kernel log when nothing listens.
#pragma once

#include "invocation.h"

namespace executor {

// A descriptor for output of kind o (kmsg, kmsg+console, journal, journal+console): a stream to the
// unit's log namespace whose header carries the identifier, the unit, SyslogLevel=, SyslogLevelPrefix=
// and, for the kmsg and console kinds, what the receiver is to pass on. With nothing listening there,
// the kernel log; without that either, /dev/null (logged). Returns the descriptor or -errno.
int open_log_output(const Invocation &inv, ExecOutput o);

} // namespace executor
