#include "kernel-image.h"

#include "console.h"
#include "firmware.h"
#include "stub-state.h"

namespace bootstub {

namespace {

__extension__ using uint128 = unsigned __int128;

bool eligible(const EFI_MEMORY_DESCRIPTOR &d) {
        if (d.Type != EfiConventionalMemory || (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE))
                return false;
        return !((d.Attribute & EFI_MEMORY_SP) && soft_reserved_respected());
}

// The region's first aligned start at or above lowest; false when rounding leaves the address space.
bool first_slot(const EFI_MEMORY_DESCRIPTOR &d, uint64_t align, uint64_t lowest, uint64_t *first) {
        uint64_t start = d.PhysicalStart > lowest ? d.PhysicalStart : lowest;
        if (start > UINT64_MAX - (align - 1))
                return false;
        *first = (start + align - 1) & ~(align - 1);
        return true;
}

uint64_t count_slots(const EFI_MEMORY_DESCRIPTOR &d, uint64_t size, uint64_t align, uint64_t lowest, uint64_t highest) {
        if (!eligible(d) || d.NumberOfPages == 0)
                return 0;
        // A region reaching past the address space ends with it.
        uint64_t end = d.NumberOfPages > (UINT64_MAX - d.PhysicalStart) / EFI_PAGE_SIZE
                               ? UINT64_MAX
                               : d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE - 1;
        if (end > highest)
                end = highest;
        uint64_t first;
        if (size > end || !first_slot(d, align, lowest, &first))
                return 0;
        uint64_t last = (end - size + 1) & ~(align - 1);
        if (first > last)
                return 0;
        return (last - first) / align + 1;
}

EFI_MEMORY_DESCRIPTOR *descriptor_at(FirmwareMemoryMap *map, uint64_t offset) {
        return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->map + offset);
}

} // namespace

EFI_STATUS efi_get_random_bytes(size_t size, uint8_t *buffer) {
        EFI_GUID guid = EFI_RNG_PROTOCOL_GUID;
        void *p = nullptr;
        if (EFI_STATUS s = boot_services()->LocateProtocol(&guid, nullptr, &p); efi_error(s))
                return s;
        auto *rng = static_cast<EFI_RNG_PROTOCOL *>(p);
        return rng->GetRNG(rng, nullptr, size, buffer);
}

bool soft_reserved_respected() {
        return !stub_options.no_soft_reserve;
}

EFI_STATUS place_at_random_slot(uint64_t size, uint64_t align, EFI_PHYSICAL_ADDRESS *address_out, uint32_t seed,
                                EFI_MEMORY_TYPE memory_type, uint64_t lowest, uint64_t highest) {
        FirmwareMemoryMap *map = nullptr;
        if (EFI_STATUS s = snapshot_memory_map(&map, false); efi_error(s))
                return s;

        if (align < ALLOCATION_GRANULE)
                align = ALLOCATION_GRANULE;
        size = (size + ALLOCATION_GRANULE - 1) & ~(ALLOCATION_GRANULE - 1);
        if (lowest == 0)
                lowest = align;

        // The snapshot is private, so each descriptor's virtual start holds its slot count.
        uint64_t total = 0, mirrored = 0;
        uint64_t step = map->desc_size;
        uint64_t extent = step < sizeof(EFI_MEMORY_DESCRIPTOR) ? 0 : map->map_size;
        for (uint64_t off = 0; off + step <= extent; off += step) {
                EFI_MEMORY_DESCRIPTOR *d = descriptor_at(map, off);
                d->VirtualStart = size == 0 ? 0 : count_slots(*d, size, align, lowest, highest);
                total += d->VirtualStart;
                if (d->Attribute & EFI_MEMORY_MORE_RELIABLE)
                        mirrored += d->VirtualStart;
        }
        bool mirrored_only = mirrored != 0;
        if (mirrored_only)
                total = mirrored;

        uint64_t target = static_cast<uint64_t>((static_cast<uint128>(total) * seed) >> 32);
        EFI_STATUS status = EFI_OUT_OF_RESOURCES;
        for (uint64_t off = 0; total != 0 && off + step <= extent; off += step) {
                EFI_MEMORY_DESCRIPTOR *d = descriptor_at(map, off);
                if (d->VirtualStart == 0 || (mirrored_only && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE)))
                        continue;
                if (target >= d->VirtualStart) {
                        target -= d->VirtualStart;
                        continue;
                }
                uint64_t address;
                first_slot(*d, align, lowest, &address);
                address += target * align;
                status = boot_services()->AllocatePages(AllocateAddress, memory_type, size / EFI_PAGE_SIZE, &address);
                if (!efi_error(status))
                        *address_out = address;
                break;
        }
        boot_services()->FreePool(map);
        return status;
}

void protect_kernel_image(EFI_PHYSICAL_ADDRESS base, uint64_t alloc_size, uint64_t code_size) {
        EFI_GUID guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
        void *p = nullptr;
        if (efi_error(boot_services()->LocateProtocol(&guid, nullptr, &p)))
                return;
        auto *protocol = static_cast<EFI_MEMORY_ATTRIBUTE_PROTOCOL *>(p);
        uint64_t attributes = 0;
        if (EFI_STATUS s = protocol->GetMemoryAttributes(protocol, base, alloc_size, &attributes); efi_error(s)) {
                stub_print(STUB_WARNING "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                           static_cast<unsigned long>(s));
                return;
        }
        if (efi_error(protocol->SetMemoryAttributes(protocol, base, code_size, EFI_MEMORY_RO))) {
                stub_print(STUB_WARNING "WARNING: Failed to remap code region read-only\n");
                return;
        }
        if (attributes & EFI_MEMORY_XP) {
                if (efi_error(protocol->ClearMemoryAttributes(protocol, base, code_size, EFI_MEMORY_XP)))
                        stub_print(STUB_WARNING "WARNING: Failed to remap code region executable\n");
        } else if (efi_error(protocol->SetMemoryAttributes(protocol, base + code_size, alloc_size - code_size,
                                                           EFI_MEMORY_XP)))
                stub_print(STUB_WARNING "WARNING: Failed to remap data region non-executable\n");
}

} // namespace bootstub
