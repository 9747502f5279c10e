// The processor's cache maintenance, one instruction each (cpu-cache.S); the host tests record the calls.
#pragma once

#include <stdint.h>

namespace bootstub {

// Set when the data cache need not be cleaned for instruction fetch to see new code.
constexpr uint64_t CTR_EL0_IDC = UINT64_C(1) << 28;

} // namespace bootstub

#pragma GCC visibility push(hidden)
extern "C" {
uint64_t cpu_read_ctr_el0();
uint64_t cpu_read_clidr_el1();
// Clean and invalidate the data-cache line holding address, to the point of coherency.
void cpu_dc_civac(uint64_t address);
// Invalidate all instruction caches to the point of unification, inner shareable.
void cpu_ic_ialluis();
void cpu_dsb_ish();
void cpu_isb();
}
#pragma GCC visibility pop
