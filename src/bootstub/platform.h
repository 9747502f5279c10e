// Platform quirks and firmware queries: whether the firmware gets a virtual address map, decided from the
// processor's SMBIOS record, the secure-boot state handed to the kernel, and the random-seed table.
#pragma once

#include <stdint.h>

#include "efi.h"

namespace bootstub {

enum SecureBootState : uint32_t {
        SECURE_BOOT_UNSET = 0,
        SECURE_BOOT_UNKNOWN = 1,
        SECURE_BOOT_DISABLED = 2,
        SECURE_BOOT_ENABLED = 3,
};

#pragma GCC visibility push(hidden)
// SECURE_BOOT_UNSET until the first query.
extern constinit SecureBootState secure_boot_state_cache;
#pragma GCC visibility pop

// Sets no_virtual_map unless the processor is one whose firmware needs SetVirtualAddressMap.
EFI_STATUS decide_virtual_map_default();
const EFI_SMBIOS_TABLE_HEADER *find_smbios_record(uint8_t type);
// The string the byte at string_number_field names; null for a null record or past the last string.
const char *smbios_record_string(const EFI_SMBIOS_TABLE_HEADER *record, uint8_t string_number_field);
SecureBootState query_secure_boot_state();
// Stops bus mastering of every PCI bridge; devices behind a bridge lose their drivers first, except display
// controllers, which keep the console.
void quiesce_pci_bridges();

struct RandomSeedTable {
        uint32_t size;
        uint8_t bits[];
};
static_assert(sizeof(RandomSeedTable) == 4);

constexpr uint32_t RANDOM_SEED_TAKEOVER_MAX = 512;
constexpr uint32_t RANDOM_SEED_GENERATOR_BYTES = 32;

// Combines the generator's bytes, the stored seed (used once, then deleted) and an earlier stage's table;
// seed bytes are wiped before their memory goes back.
void publish_random_seed();

} // namespace bootstub
