// The decompressed kernel's place: a slot chosen at random among every aligned start in free memory where
// the whole image fits, and the firmware's random number generator that picks it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

namespace bootstub {

// EFI_NOT_FOUND without a generator, else GetRNG's status.
EFI_STATUS efi_get_random_bytes(size_t size, uint8_t *buffer);
bool soft_reserved_respected();
// The seed's low 32 bits pick the slot, 0xffffffff the last one; a lowest address of 0 stands for the
// alignment, so that address 0 is never chosen.
EFI_STATUS place_at_random_slot(uint64_t size, uint64_t align, EFI_PHYSICAL_ADDRESS *address_out, uint32_t seed,
                                EFI_MEMORY_TYPE memory_type, uint64_t lowest, uint64_t highest);
// Maps the code read-only and executable and the rest non-executable where the firmware offers the
// memory-attribute protocol; failures only warn.
void protect_kernel_image(EFI_PHYSICAL_ADDRESS base, uint64_t alloc_size, uint64_t code_size);

} // namespace bootstub
