// The security labels the command runs under: SELinuxContext=, AppArmorProfile=, SmackProcessLabel=.
#pragma once

#include "invocation.h"

namespace executor {

// Sets each label the unit asks for, to be taken at the exec (SMACK's at once, while we may still change
// it). A label the running kernel cannot take ends the start, unless the setting was given with "-".
// Returns 0 or the exit status.
int apply_security_labels(const Invocation &inv);

} // namespace executor
