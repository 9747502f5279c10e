#include "kernel-image.h"

#include "cpu-cache.h"

#include "console.h"
#include "firmware.h"
#include "stub-state.h"

// zlib's raw inflater; the image compiles it from its sources (hidden, like the stub's own functions), the
// host tests link the system's library.
#ifdef VX_BOOTSTUB_TARGET
#pragma GCC visibility push(hidden)
#endif
#include <zlib.h>
#ifdef VX_BOOTSTUB_TARGET
#pragma GCC visibility pop
#endif

namespace bootstub {

constinit KernelPayload stub_payload = {};

namespace {

constexpr uint64_t GZIP_HEADER_SIZE = 10;
constexpr uint64_t GZIP_TRAILER_SIZE = 8;

// The inflater's stream and the work area it takes its state and window from, front to back: nothing is
// released before the whole area is.
struct InflateWork {
        EFI_PHYSICAL_ADDRESS base;
        uint64_t used;
};
constinit z_stream inflate_stream = {};
constinit InflateWork inflate_work = {};

voidpf work_area_alloc(voidpf opaque, uInt items, uInt size) {
        auto *work = static_cast<InflateWork *>(opaque);
        uint64_t bytes = (static_cast<uint64_t>(items) * size + 15) & ~UINT64_C(15);
        if (bytes > INFLATE_WORK_AREA_SIZE - work->used)
                return Z_NULL;
        void *p = reinterpret_cast<void *>(work->base + work->used);
        work->used += bytes;
        return p;
}

void work_area_free(voidpf, voidpf) {}

void release_work_area() {
        if (inflate_work.base)
                release_pages(INFLATE_WORK_AREA_SIZE, inflate_work.base);
        inflate_work = {};
}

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

EFI_STATUS payload_inflate_begin(uint64_t *alloc_size_out) {
        // A payload shorter than its header and trailer is no gzip member; its size field would lie outside it.
        if (!stub_payload.data || stub_payload.size < GZIP_HEADER_SIZE + GZIP_TRAILER_SIZE)
                return EFI_LOAD_ERROR;
        inflate_stream = {};
        // The inflater stops at the end of the DEFLATE stream, so the trailer may stay in its input.
        inflate_stream.next_in = const_cast<Bytef *>(stub_payload.data + GZIP_HEADER_SIZE);
        inflate_stream.avail_in = static_cast<uInt>(stub_payload.size - GZIP_HEADER_SIZE);

        inflate_work = {};
        if (EFI_STATUS s = allocate_pages_below(INFLATE_WORK_AREA_SIZE, &inflate_work.base, ADDRESS_CEILING);
            efi_error(s))
                return s;
        inflate_stream.zalloc = work_area_alloc;
        inflate_stream.zfree = work_area_free;
        inflate_stream.opaque = &inflate_work;
        if (int r = inflateInit2(&inflate_stream, -MAX_WBITS); r != Z_OK) {
                stub_print(STUB_ERROR "ERROR: failed to initialize GZIP decompressor: %d\n", r);
                release_work_area();
                return EFI_LOAD_ERROR;
        }

        const uint8_t *size_field = stub_payload.data + stub_payload.size - 4;
        *alloc_size_out = static_cast<uint64_t>(size_field[0]) | static_cast<uint64_t>(size_field[1]) << 8 |
                          static_cast<uint64_t>(size_field[2]) << 16 | static_cast<uint64_t>(size_field[3]) << 24;
        return EFI_SUCCESS;
}

void payload_inflate_release() {
        release_work_area();
        inflate_stream = {};
}

EFI_STATUS payload_inflate_run(EFI_PHYSICAL_ADDRESS destination, uint64_t size) {
        inflate_stream.next_out = reinterpret_cast<Bytef *>(destination);
        inflate_stream.avail_out = size > UINT32_MAX ? UINT32_MAX : static_cast<uInt>(size);
        int r = inflate(&inflate_stream, Z_NO_FLUSH);
        release_work_area();
        inflate_stream = {};
        if (r != Z_STREAM_END) {
                stub_print(STUB_ERROR "ERROR: GZIP decompression failed with status %d\n", r);
                return EFI_LOAD_ERROR;
        }
        sync_kernel_caches(destination, size);
        return EFI_SUCCESS;
}

void sync_kernel_caches(EFI_PHYSICAL_ADDRESS base, uint64_t alloc_size) {
        uint64_t ctr = cpu_read_ctr_el0();
        if (!(ctr & CTR_EL0_IDC)) {
                uint64_t clidr = cpu_read_clidr_el1();
                uint64_t loc = (clidr >> 24) & 7, louis = (clidr >> 21) & 7, louu = (clidr >> 27) & 7;
                if (loc != 0 && (louis != 0 || louu != 0)) {
                        uint64_t line = UINT64_C(4) << ((ctr >> 16) & 0xf);
                        uint64_t end = base + stub_payload.code_size;
                        for (uint64_t p = base & ~(line - 1); p < end; p += line)
                                cpu_dc_civac(p);
                        // The cleaning must be complete before the instruction caches refetch from it.
                        cpu_dsb_ish();
                }
        }
        cpu_ic_ialluis();
        cpu_dsb_ish();
        cpu_isb();
        protect_kernel_image(base, alloc_size, stub_payload.code_size);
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
