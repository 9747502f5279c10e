// The stub's last stage: the device tree the kernel gets (the firmware's or an empty one, with "/chosen"
// filled in), the exit from boot services with one retry, the runtime services' virtual map, and the jump.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"
#include "firmware.h"

namespace bootstub {

constexpr uint64_t DEVICE_TREE_ALLOCATION = 2 * 1024 * 1024;
constexpr uint64_t RUNTIME_VIRTUAL_BASE = 0x20000000;

// Shared between the exit step and its callback, which runs right before each ExitBootServices call.
struct ExitContext {
        FirmwareMemoryMap *map;
        uint8_t *runtime_map;
        uint64_t runtime_capacity; // bytes
        uint64_t runtime_count;
        void *tree;
};

using ExitCallback = EFI_STATUS (*)(FirmwareMemoryMap *map, ExitContext *context);

// Everything up to and including SetVirtualAddressMap; *tree_address_out is the new tree on success.
EFI_STATUS build_tree_and_exit_firmware(EFI_HANDLE image_handle, EFI_PHYSICAL_ADDRESS *tree_address_out,
                                        const char *command_line);
// The firmware's tree, null without one or with a bad header.
void *firmware_device_tree(uint64_t *size_out);
// Builds the new tree in its DEVICE_TREE_ALLOCATION bytes; source_tree may be null, source_size 0 for unknown.
EFI_STATUS fill_chosen_node(const void *source_tree, uint64_t source_size, void *tree, const char *command_line);
// A pool buffer as large as the memory map is now, for the runtime descriptors.
EFI_STATUS allocate_runtime_map(uint8_t **map_out, uint64_t *capacity_out, uint64_t *desc_size_out,
                                uint32_t *desc_ver_out);
EFI_STATUS exit_boot_services_with_retry(EFI_HANDLE image_handle, ExitContext *context, ExitCallback callback);
EFI_STATUS exit_callback(FirmwareMemoryMap *map, ExitContext *context);
// Gives every runtime descriptor its virtual start and copies it into runtime_map, at most capacity bytes:
// EFI_BUFFER_TOO_SMALL when they do not fit.
EFI_STATUS assign_runtime_addresses(uint8_t *descriptors, uint64_t map_size, uint64_t desc_size, uint8_t *runtime_map,
                                    uint64_t capacity, uint64_t *count_out);
EFI_STATUS fill_memory_map_properties(void *tree, const FirmwareMemoryMap *map);

} // namespace bootstub

#pragma GCC visibility push(hidden)
// Enters the kernel at its first byte with x0 = the tree and x1 to x3 = 0 (jump-to-kernel.S).
extern "C" [[noreturn]] void jump_to_kernel(uint64_t kernel_base, uint64_t tree, uint64_t tree_size);
#pragma GCC visibility pop
