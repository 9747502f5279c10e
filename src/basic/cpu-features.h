// The processor's features by the names /proc/cpuinfo gives them: CPUID on x86_64, the hardware
// capabilities the kernel passes on arm64.
#pragma once

#include <stdbool.h>

extern "C" {

// Whether the processor has the feature flag (lower case, as in /proc/cpuinfo); false for a name this
// architecture has no feature of, and on an architecture whose features are not read.
bool has_cpu_with_flag(const char *flag);

} // extern "C"
