// Standard streams and passed descriptors.
#pragma once

#include "invocation.h"

namespace executor {

// Standard input and output from the settings, the passed descriptors as 3, 4, … and nothing else
// without close-on-exec. Returns 0 or the exit status of the failed step.
int setup_descriptors(Invocation &inv);

} // namespace executor
