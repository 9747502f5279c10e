// Fuzz target for the boot stub's random placement: on any memory map the chosen slot is aligned, above 0,
// below the ceiling, and lies wholly inside one eligible conventional region.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bootstub/kernel-image.h"
#include "bootstub/stub-state.h"
#include "fake-firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        namespace bs = bootstub;
        struct [[gnu::packed]] Head {
                uint32_t seed;
                uint32_t size;
                uint8_t flags;
        } head;
        if (size < sizeof head || size > 64 * sizeof(bs::EFI_MEMORY_DESCRIPTOR))
                return 0;
        memcpy(&head, data, sizeof head);
        data += sizeof head;
        size -= sizeof head;
        vxtest::FakeFirmware fw;
        for (; size >= sizeof(bs::EFI_MEMORY_DESCRIPTOR); size -= sizeof(bs::EFI_MEMORY_DESCRIPTOR)) {
                bs::EFI_MEMORY_DESCRIPTOR d;
                memcpy(&d, data, sizeof d);
                data += sizeof d;
                fw.memory_map.push_back(d);
        }
        bs::stub_options.no_soft_reserve = head.flags & 1;
        uint64_t align = head.flags & 2 ? 2 * 1024 * 1024 : 64 * 1024;
        uint64_t highest = (UINT64_C(1) << 48) - 1;
        // Up to 16 MiB: the fake firmware keeps a record for each page it hands out, which for gigabytes took
        // nearly all of an input's time; the regions keep their full range.
        uint64_t want = head.size & 0xffffff;
        uint64_t address = 0;
        if (bs::place_at_random_slot(want, align, &address, head.seed, bs::EfiLoaderCode, 0, highest) !=
            bs::EFI_SUCCESS)
                return 0;
        uint64_t rounded = (want + 0xffff) & ~UINT64_C(0xffff);
        if (address == 0 || address % align || address + rounded - 1 > highest || !fw.pool.empty())
                abort();
        for (const bs::EFI_MEMORY_DESCRIPTOR &d : fw.memory_map) {
                if (d.Type != bs::EfiConventionalMemory || (d.Attribute & bs::EFI_MEMORY_HOT_PLUGGABLE) ||
                    ((d.Attribute & bs::EFI_MEMORY_SP) && !bs::stub_options.no_soft_reserve))
                        continue;
                if (address >= d.PhysicalStart && d.NumberOfPages <= (UINT64_MAX - d.PhysicalStart) / 4096 &&
                    address + rounded <= d.PhysicalStart + d.NumberOfPages * 4096)
                        return 0;
                if (address >= d.PhysicalStart && d.NumberOfPages > (UINT64_MAX - d.PhysicalStart) / 4096)
                        return 0;
        }
        abort();
}
