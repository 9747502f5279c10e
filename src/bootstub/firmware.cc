// The thin layer over the firmware's memory, table and variable services.
#include "firmware.h"

#include "memory-string.h"
#include "stub-state.h"

namespace bootstub {

namespace {

constexpr uint64_t round_up(uint64_t v, uint64_t to) {
        return (v + to - 1) / to * to;
}

} // namespace

bool guid_equal(const EFI_GUID *a, const EFI_GUID *b) {
        return memcmp(a, b, sizeof(EFI_GUID)) == 0;
}

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, size_t size, void **out) {
        return boot_services()->AllocatePool(type, size, out);
}

EFI_STATUS allocate_aligned_pages(uint64_t size, EFI_PHYSICAL_ADDRESS *addr_out, uint64_t max, uint64_t align,
                                  EFI_MEMORY_TYPE memory_type) {
        if (align < ALLOCATION_GRANULE)
                align = ALLOCATION_GRANULE;
        if (max > ADDRESS_CEILING)
                max = ADDRESS_CEILING;
        EFI_PHYSICAL_ADDRESS addr = (max + 1) / align * align - 1;
        size = round_up(size, ALLOCATION_GRANULE);
        uint64_t slack = align / EFI_PAGE_SIZE - 1;

        if (EFI_STATUS s = boot_services()->AllocatePages(AllocateMaxAddress, memory_type, size / EFI_PAGE_SIZE + slack,
                                                          &addr);
            efi_error(s))
                return s;

        EFI_PHYSICAL_ADDRESS aligned = round_up(addr, align);
        if (slack > 0) {
                uint64_t misaligned = (addr & (align - 1)) / EFI_PAGE_SIZE;
                if (misaligned > 0) {
                        uint64_t head = align / EFI_PAGE_SIZE - misaligned;
                        boot_services()->FreePages(addr, head);
                        // head + (misaligned - 1) = slack: the tail takes what the head did not.
                        if (misaligned - 1 > 0)
                                boot_services()->FreePages(aligned + size, misaligned - 1);
                } else
                        boot_services()->FreePages(aligned + size, slack);
        }
        *addr_out = aligned;
        return EFI_SUCCESS;
}

EFI_STATUS allocate_pages_below(uint64_t size, EFI_PHYSICAL_ADDRESS *addr_out, uint64_t max) {
        return allocate_aligned_pages(size, addr_out, max, ALLOCATION_GRANULE, EfiLoaderData);
}

void release_pages(uint64_t size, EFI_PHYSICAL_ADDRESS addr) {
        if (size == 0)
                return;
        boot_services()->FreePages(addr, round_up(size, ALLOCATION_GRANULE) / EFI_PAGE_SIZE);
}

void pool_free_checked(void *pointer) {
        if (pointer)
                boot_services()->FreePool(pointer);
}

void *find_config_table(const EFI_GUID *guid) {
        const EFI_CONFIGURATION_TABLE *tables = stub_system_table->ConfigurationTable;
        for (uintptr_t i = 0; i < stub_system_table->NumberOfTableEntries; i++)
                if (guid_equal(&tables[i].VendorGuid, guid))
                        return tables[i].VendorTable;
        return nullptr;
}

EFI_STATUS snapshot_memory_map(FirmwareMemoryMap **map_out, bool install_as_table) {
        uintptr_t map_size = 0, map_key = 0, desc_size = 0;
        uint32_t desc_ver = 0;
        if (boot_services()->GetMemoryMap(&map_size, nullptr, &map_key, &desc_size, &desc_ver) != EFI_BUFFER_TOO_SMALL)
                return EFI_LOAD_ERROR;

        uint64_t capacity = map_size + 32 * desc_size;
        void *p = nullptr;
        if (EFI_STATUS s = allocate_pool(install_as_table ? EfiACPIReclaimMemory : EfiLoaderData,
                                         sizeof(FirmwareMemoryMap) + capacity, &p);
            efi_error(s))
                return s;
        auto *m = static_cast<FirmwareMemoryMap *>(p);

        // Installing a table changes the map, so it is done before the map is read.
        if (install_as_table)
                if (EFI_STATUS s = boot_services()->InstallConfigurationTable(&BOOT_MEMORY_MAP_TABLE_GUID, m);
                    efi_error(s)) {
                        boot_services()->FreePool(m);
                        return s;
                }

        map_size = capacity;
        m->map_size = capacity;
        m->buff_size = capacity;
        if (EFI_STATUS s = boot_services()->GetMemoryMap(&map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(m->map),
                                                         &map_key, &desc_size, &desc_ver);
            efi_error(s)) {
                if (install_as_table)
                        boot_services()->InstallConfigurationTable(&BOOT_MEMORY_MAP_TABLE_GUID, nullptr);
                boot_services()->FreePool(m);
                return s;
        }
        m->map_size = map_size;
        m->map_key = map_key;
        m->desc_size = desc_size;
        m->desc_ver = desc_ver;
        *map_out = m;
        return EFI_SUCCESS;
}

EFI_STATUS read_firmware_variable(const CHAR16 *name, const EFI_GUID *vendor_guid, uint32_t *attributes_out,
                                  uintptr_t *size_in_out, void *data) {
        return stub_system_table->RuntimeServices->GetVariable(name, vendor_guid, attributes_out, size_in_out, data);
}

} // namespace bootstub
