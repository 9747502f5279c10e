// The thin layer over the firmware: aligned page allocation below a ceiling, page and pool release,
// configuration-table lookup, memory-map snapshots and variable reads. Every helper returns the
// firmware's status unchanged and logs nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

namespace bootstub {

constexpr uint64_t ALLOCATION_GRANULE = 64 * 1024;
constexpr uint64_t ADDRESS_CEILING = (UINT64_C(1) << 48) - 1;

// The memory-map record handed to the kernel: a fixed header, then buff_size bytes of descriptors.
struct FirmwareMemoryMap {
        uint64_t map_size;
        uint64_t desc_size;
        uint32_t desc_ver;
        uint32_t pad;
        uint64_t map_key;
        uint64_t buff_size;
        uint8_t map[];
};
static_assert(sizeof(FirmwareMemoryMap) == 40);
static_assert(offsetof(FirmwareMemoryMap, desc_size) == 8 && offsetof(FirmwareMemoryMap, desc_ver) == 16 &&
              offsetof(FirmwareMemoryMap, map_key) == 24 && offsetof(FirmwareMemoryMap, buff_size) == 32 &&
              offsetof(FirmwareMemoryMap, map) == 40);

EFI_STATUS allocate_aligned_pages(uint64_t size, EFI_PHYSICAL_ADDRESS *addr_out, uint64_t max, uint64_t align,
                                  EFI_MEMORY_TYPE memory_type);
EFI_STATUS allocate_pages_below(uint64_t size, EFI_PHYSICAL_ADDRESS *addr_out, uint64_t max);
void release_pages(uint64_t size, EFI_PHYSICAL_ADDRESS addr);
void pool_free_checked(void *pointer);
void *find_config_table(const EFI_GUID *guid);
// EFI_LOAD_ERROR when the size query answers anything but EFI_BUFFER_TOO_SMALL.
EFI_STATUS snapshot_memory_map(FirmwareMemoryMap **map_out, bool install_as_table);
EFI_STATUS read_firmware_variable(const CHAR16 *name, const EFI_GUID *vendor_guid, uint32_t *attributes_out,
                                  uintptr_t *size_in_out, void *data);

bool guid_equal(const EFI_GUID *a, const EFI_GUID *b);
EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, size_t size, void **out);

} // namespace bootstub
