// The whole boot: the firmware's call, the kernel inflated into place, the tables the kernel reads, the device
// tree and the jump. Everything up to the exit from boot services is undone on failure.
#pragma once

#include <stdint.h>

#include "efi.h"

namespace bootstub {

// The memory-reservation record the kernel extends later; the stub installs an empty one.
struct ReservationTable {
        int32_t size;
        int32_t count;
        uint64_t next;
};
static_assert(sizeof(ReservationTable) == 16 && offsetof(ReservationTable, next) == 8);

constexpr EFI_GUID MEMRESERVE_TABLE_GUID = {
        0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = {
        0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};
constexpr uint32_t RT_SUPPORTED_MASK = 0x3fff;
constexpr uint32_t RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

// The second half, once the kernel is in place; returns only on failure.
EFI_STATUS prepare_and_boot(EFI_HANDLE image_handle, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                            EFI_PHYSICAL_ADDRESS kernel_base, const char *command_line);
// Builds the tree, leaves boot services and enters the kernel; returns only on failure.
EFI_STATUS hand_over_to_kernel(EFI_HANDLE image_handle, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                               EFI_PHYSICAL_ADDRESS kernel_base, const char *command_line);

} // namespace bootstub

// The image's entry point, called by the firmware; stub_payload must already describe the payload. Returns only
// on failure, with everything it took given back.
extern "C" bootstub::EFI_STATUS EFIAPI stub_entry(bootstub::EFI_HANDLE image_handle,
                                                  bootstub::EFI_SYSTEM_TABLE *system_table);
