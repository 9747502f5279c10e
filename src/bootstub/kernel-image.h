// The kernel: its gzip payload inflated straight into a slot chosen at random among every aligned start in
// free memory where the whole image fits, the caches made coherent over its code, and its memory attributes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

namespace bootstub {

// The compressed kernel inside the image (a gzip member with a bare 10-byte header) and the length of the
// code at the start of its decompressed form. Set at entry from the image's layout.
struct KernelPayload {
        const uint8_t *data;
        uint64_t size;
        uint64_t code_size;
};

// What the inflater takes at most from its work area, the state and the 32 KiB window.
constexpr uint64_t INFLATE_WORK_AREA_SIZE = 42312;

#pragma GCC visibility push(hidden)
extern constinit KernelPayload stub_payload;
#pragma GCC visibility pop

// Prepares the inflater over stub_payload; *alloc_size_out is the decompressed size the payload's trailer gives.
EFI_STATUS payload_inflate_begin(uint64_t *alloc_size_out);
// Gives the work area back when the inflater will not run after all.
void payload_inflate_release();
// Inflates into destination (at most size bytes), releases the work area, then makes the code executable.
// The trailer's CRC is not compared: the image is signed and measured as a whole.
EFI_STATUS payload_inflate_run(EFI_PHYSICAL_ADDRESS destination, uint64_t size);
// Cleans the data cache over the code to the point of coherency where the processor needs it, invalidates
// the instruction caches and waits for both, then sets the memory attributes.
void sync_kernel_caches(EFI_PHYSICAL_ADDRESS base, uint64_t alloc_size);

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
