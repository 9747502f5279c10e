#include "device-tree.h"

#include "console.h"
#include "kernel-image.h"
#include "memory-string.h"
#include "platform.h"
#include "stub-state.h"

// libfdt; the image compiles it from its sources (hidden, like the stub's own functions), the host tests link
// the system's library.
#ifdef VX_BOOTSTUB_TARGET
#pragma GCC visibility push(hidden)
// Ours before libfdt.h includes the one beside it: the guard they share keeps libfdt's hosted one out.
#include <libfdt_env.h>
#endif
extern "C" { // not every copy of the header says so itself
#include <libfdt.h>
}
#ifdef VX_BOOTSTUB_TARGET
#pragma GCC visibility pop
#endif

namespace bootstub {

namespace {

constexpr uint64_t K64 = 64 * 1024, M2 = 2 * 1024 * 1024;

constexpr uint64_t round_up(uint64_t v, uint64_t to) {
        return (v + to - 1) & ~(to - 1);
}

EFI_STATUS fdt_status(int r) {
        return r == -FDT_ERR_NOSPACE ? EFI_BUFFER_TOO_SMALL : EFI_LOAD_ERROR;
}

EFI_MEMORY_DESCRIPTOR *descriptor_at(uint8_t *descriptors, uint64_t offset) {
        return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(descriptors + offset);
}

// The four memory-map properties, written at their final size before the exit and overwritten in place.
struct MapProperties {
        uint64_t start;
        uint32_t size, desc_size, desc_ver;
};

int set_map_properties(void *tree, int node, const MapProperties &p, bool in_place) {
        fdt64_t start = cpu_to_fdt64(p.start);
        fdt32_t values[3] = {cpu_to_fdt32(p.size), cpu_to_fdt32(p.desc_size), cpu_to_fdt32(p.desc_ver)};
        auto set = in_place ? fdt_setprop_inplace : fdt_setprop;
        int r = set(tree, node, "linux,uefi-mmap-start", &start, sizeof start);
        if (r == 0)
                r = set(tree, node, "linux,uefi-mmap-size", &values[0], sizeof values[0]);
        if (r == 0)
                r = set(tree, node, "linux,uefi-mmap-desc-size", &values[1], sizeof values[1]);
        if (r == 0)
                r = set(tree, node, "linux,uefi-mmap-desc-ver", &values[2], sizeof values[2]);
        return r;
}

} // namespace

void *firmware_device_tree(uint64_t *size_out) {
        void *tree = find_config_table(&DEVICE_TREE_GUID);
        if (!tree)
                return nullptr;
        if (fdt_check_header(tree) != 0) {
                stub_print(STUB_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
                return nullptr;
        }
        *size_out = fdt_totalsize(tree);
        return tree;
}

EFI_STATUS fill_chosen_node(const void *source_tree, uint64_t source_size, void *tree, const char *command_line) {
        int r;
        if (source_tree) {
                // A reservation map without its end inside the tree would have the copy move a negative size.
                if (fdt_check_header(source_tree) != 0 || fdt_num_mem_rsv(source_tree) < 0) {
                        stub_print(STUB_ERROR "ERROR: Device Tree header not valid!\n");
                        return EFI_LOAD_ERROR;
                }
                if (source_size != 0 && source_size < fdt_totalsize(source_tree)) {
                        stub_print(STUB_ERROR "ERROR: Truncated device tree! foo!\n");
                        return EFI_LOAD_ERROR;
                }
                r = fdt_open_into(source_tree, tree, static_cast<int>(DEVICE_TREE_ALLOCATION));
        } else {
                r = fdt_create_empty_tree(tree, static_cast<int>(DEVICE_TREE_ALLOCATION));
                if (r == 0) {
                        fdt_setprop_u32(tree, 0, "#address-cells", 2);
                        fdt_setprop_u32(tree, 0, "#size-cells", 2);
                }
        }
        if (r != 0)
                return fdt_status(r);

        // The kernel finds its memory in the memory map; the firmware's reservations are not its business.
        for (int i = fdt_num_mem_rsv(tree) - 1; i >= 0; i--)
                fdt_del_mem_rsv(tree, i);

        int node = fdt_subnode_offset(tree, 0, "chosen");
        if (node < 0)
                node = fdt_add_subnode(tree, 0, "chosen");
        if (node < 0)
                return fdt_status(node);

        if (command_line && *command_line) {
                r = fdt_setprop(tree, node, "bootargs", command_line, static_cast<int>(strlen(command_line) + 1));
                if (r != 0)
                        return fdt_status(r);
        }

        // Offsets move when the tree changes.
        node = fdt_subnode_offset(tree, 0, "chosen");
        if (node < 0)
                return fdt_status(node);
        r = fdt_setprop_u64(tree, node, "linux,uefi-system-table", reinterpret_cast<uint64_t>(stub_system_table));
        if (r == 0)
                r = set_map_properties(tree, node, {UINT64_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX}, false);
        if (r != 0)
                return fdt_status(r);

        if (!stub_options.no_kaslr) {
                uint8_t seed[8];
                if (!efi_error(efi_get_random_bytes(sizeof seed, seed))) {
                        r = fdt_setprop(tree, node, "kaslr-seed", seed, sizeof seed);
                        wipe_memory(seed, sizeof seed);
                        if (r != 0)
                                return fdt_status(r);
                }
        }

        // The kernel takes none of the properties above without its own name for the same state.
        uint32_t secure_boot = query_secure_boot_state();
        r = fdt_setprop_u32(tree, node, "secure-boot-mode", secure_boot);
        if (r == 0)
                r = fdt_setprop_u32(tree, node, "linux,uefi-secure-boot", secure_boot);
        if (r != 0)
                return fdt_status(r);
        fdt_pack(tree);
        return EFI_SUCCESS;
}

EFI_STATUS allocate_runtime_map(uint8_t **map_out, uint64_t *capacity_out, uint64_t *desc_size_out,
                                uint32_t *desc_ver_out) {
        uintptr_t size = 0, key = 0, desc_size = 0;
        uint32_t desc_ver = 0;
        if (boot_services()->GetMemoryMap(&size, nullptr, &key, &desc_size, &desc_ver) != EFI_BUFFER_TOO_SMALL)
                return EFI_LOAD_ERROR;
        void *p = nullptr;
        if (EFI_STATUS s = allocate_pool(EfiLoaderData, size, &p); efi_error(s))
                return s;
        *map_out = static_cast<uint8_t *>(p);
        *capacity_out = size;
        *desc_size_out = desc_size;
        *desc_ver_out = desc_ver;
        return EFI_SUCCESS;
}

EFI_STATUS assign_runtime_addresses(uint8_t *descriptors, uint64_t map_size, uint64_t desc_size, uint8_t *runtime_map,
                                    uint64_t capacity, uint64_t *count_out) {
        uint64_t count = 0, next = RUNTIME_VIRTUAL_BASE;
        *count_out = 0;
        if (desc_size < sizeof(EFI_MEMORY_DESCRIPTOR))
                return EFI_SUCCESS;
        for (uint64_t off = 0; off + desc_size <= map_size; off += desc_size) {
                EFI_MEMORY_DESCRIPTOR *d = descriptor_at(descriptors, off);
                if (!(d->Attribute & EFI_MEMORY_RUNTIME))
                        continue;
                d->VirtualStart = d->PhysicalStart;
                if (stub_options.no_virtual_map)
                        continue;
                uint64_t offset = d->PhysicalStart & (K64 - 1);
                uint64_t size = d->NumberOfPages * EFI_PAGE_SIZE + offset;
                next = round_up(next, (d->PhysicalStart & (M2 - 1)) == 0 && size >= M2 ? M2 : K64);
                d->VirtualStart = next + offset;
                next += size;
                // The runtime map was sized before the exit: a map that grew since must not overrun it.
                if ((count + 1) * desc_size > capacity)
                        return EFI_BUFFER_TOO_SMALL;
                memmove(runtime_map + count * desc_size, d, desc_size);
                *count_out = ++count;
        }
        return EFI_SUCCESS;
}

EFI_STATUS fill_memory_map_properties(void *tree, const FirmwareMemoryMap *map) {
        int node = fdt_subnode_offset(tree, 0, "chosen");
        if (node < 0)
                return EFI_LOAD_ERROR;
        MapProperties p = {reinterpret_cast<uint64_t>(map->map), static_cast<uint32_t>(map->map_size),
                           static_cast<uint32_t>(map->desc_size), map->desc_ver};
        return set_map_properties(tree, node, p, true) == 0 ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

EFI_STATUS exit_callback(FirmwareMemoryMap *map, ExitContext *context) {
        context->map = map;
        if (EFI_STATUS s = assign_runtime_addresses(map->map, map->map_size, map->desc_size, context->runtime_map,
                                                    context->runtime_capacity, &context->runtime_count);
            efi_error(s))
                return s;
        return fill_memory_map_properties(context->tree, map);
}

EFI_STATUS exit_boot_services_with_retry(EFI_HANDLE image_handle, ExitContext *context, ExitCallback callback) {
        if (stub_options.quiesce_pci)
                quiesce_pci_bridges();
        FirmwareMemoryMap *map = nullptr;
        if (EFI_STATUS s = snapshot_memory_map(&map, true); efi_error(s))
                return s;
        if (EFI_STATUS s = callback(map, context); efi_error(s)) {
                boot_services()->InstallConfigurationTable(&BOOT_MEMORY_MAP_TABLE_GUID, nullptr);
                boot_services()->FreePool(map);
                return s;
        }

        // From here on the firmware may already have stopped its boot services, even if it refuses.
        stub_exiting_boot_services = true;
        EFI_STATUS s = boot_services()->ExitBootServices(image_handle, map->map_key);
        if (s != EFI_INVALID_PARAMETER)
                return s;

        // The map changed since the snapshot: read it again into the same record, which has room to spare.
        uintptr_t size = map->buff_size, key = 0, desc_size = 0;
        uint32_t desc_ver = 0;
        s = boot_services()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->map), &key, &desc_size,
                                          &desc_ver);
        if (efi_error(s))
                return s;
        map->map_size = size;
        map->map_key = key;
        map->desc_size = desc_size;
        map->desc_ver = desc_ver;
        if (s = callback(map, context); efi_error(s))
                return s;
        return boot_services()->ExitBootServices(image_handle, map->map_key);
}

EFI_STATUS build_tree_and_exit_firmware(EFI_HANDLE image_handle, EFI_PHYSICAL_ADDRESS *tree_address_out,
                                        const char *command_line) {
        ExitContext context = {};
        uint64_t desc_size = 0;
        uint32_t desc_ver = 0;
        if (!stub_options.no_virtual_map)
                if (EFI_STATUS s = allocate_runtime_map(&context.runtime_map, &context.runtime_capacity, &desc_size,
                                                        &desc_ver);
                    efi_error(s)) {
                        stub_print(STUB_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
                        return s;
                }

        if (command_line && strstr(command_line, "dtb="))
                stub_print(STUB_ERROR "ERROR: Ignoring DTB from command line.\n");

        uint64_t source_size = 0;
        void *source = firmware_device_tree(&source_size);
        if (source)
                stub_print(STUB_INFO "Using DTB from configuration table\n");
        else
                stub_print(STUB_INFO "Generating empty DTB\n");
        stub_print(STUB_INFO "Exiting boot services...\n");

        EFI_PHYSICAL_ADDRESS tree = 0;
        EFI_STATUS status = allocate_pages_below(DEVICE_TREE_ALLOCATION, &tree, ADDRESS_CEILING);
        if (efi_error(status))
                stub_print(STUB_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
        else if (status = fill_chosen_node(source, source_size, reinterpret_cast<void *>(tree), command_line);
                 efi_error(status)) {
                stub_print(STUB_ERROR "ERROR: Unable to construct new device tree.\n");
                release_pages(DEVICE_TREE_ALLOCATION, tree);
        } else {
                context.tree = reinterpret_cast<void *>(tree);
                status = exit_boot_services_with_retry(image_handle, &context, exit_callback);
                if (efi_error(status)) {
                        stub_print(STUB_ERROR "ERROR: Exit boot services failed.\n");
                        release_pages(DEVICE_TREE_ALLOCATION, tree);
                }
        }
        if (efi_error(status)) {
                pool_free_checked(context.runtime_map);
                return EFI_LOAD_ERROR;
        }
        *tree_address_out = tree;
        if (stub_options.no_virtual_map)
                return EFI_SUCCESS;

        // Past the point of no return: without a virtual map the kernel must find no runtime region usable.
        if (efi_error(stub_system_table->RuntimeServices->SetVirtualAddressMap(
                    context.runtime_count * desc_size, desc_size, desc_ver,
                    reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(context.runtime_map)))) {
                FirmwareMemoryMap *map = context.map;
                for (uint64_t off = 0;
                     map->desc_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && off + map->desc_size <= map->map_size;
                     off += map->desc_size) {
                        EFI_MEMORY_DESCRIPTOR *d = descriptor_at(map->map, off);
                        if (d->Attribute & EFI_MEMORY_RUNTIME)
                                d->VirtualStart = UINT64_MAX;
                }
        }
        return EFI_SUCCESS;
}

} // namespace bootstub
