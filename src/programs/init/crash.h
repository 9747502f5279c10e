// What PID 1 does when it crashes: it must not end, as the kernel would panic and take the reason
// along. It dumps core in a child, may switch the console's terminal and start a shell there, then
// freezes, reboots or powers off as CrashChangeVT=, CrashShell= and CrashAction= say.
#pragma once

#include "configuration.h"

namespace init {

// Takes over the crash signals (SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGABRT) with the settings' crash
// behaviour; called again, it only takes the new settings. A process other than PID 1 keeps the
// default handling.
void install_crash_handler(const Settings &s);

} // namespace init
