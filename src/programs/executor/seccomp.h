// The system-call filters of a unit's settings, the last step before the exec.
#pragma once

#include "exec-context.h"

namespace executor {

// Whether the settings ask for any system-call filter.
bool context_has_seccomp(const ExecContext &c);
// Installs every filter the settings ask for, or refuses the start where seccomp is not available or a
// filter cannot be loaded. Returns 0 or the exit status.
int install_syscall_filters(const ExecContext &c);

} // namespace executor
