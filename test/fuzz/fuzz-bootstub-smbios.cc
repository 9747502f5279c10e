// Fuzz target for the boot stub's walk of the firmware's SMBIOS processor records: the input describes up to
// four records as the firmware lays them out (a formatted area of the length its header gives, then a
// string set ending in an empty string): a length byte, the rest of the formatted area, then the strings up
// to the first double NUL. The virtual-map decision reads them through a stand-in SMBIOS protocol, and every
// string field is looked up; no read leaves a record.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "bootstub/platform.h"
#include "fake-firmware.h"

namespace bs = bootstub;

namespace {

// Each record in an allocation of its own size, so that a read past its end hits the sanitizer's redzone.
std::vector<std::unique_ptr<uint8_t[]>> records;

bs::EFI_STATUS EFIAPI get_next(bs::EFI_SMBIOS_PROTOCOL *, uint16_t *handle, uint8_t *type,
                               bs::EFI_SMBIOS_TABLE_HEADER **record, bs::EFI_HANDLE *) {
        for (auto &r : records) {
                auto *h = reinterpret_cast<bs::EFI_SMBIOS_TABLE_HEADER *>(r.get());
                if ((*handle == 0xfffe || h->Handle > *handle) && h->Type == *type) {
                        *handle = h->Handle;
                        *record = h;
                        return bs::EFI_SUCCESS;
                }
        }
        return bs::EFI_NOT_FOUND;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 65536)
                return 0;
        records.clear();
        for (size_t at = 0; at < size && records.size() < 4;) {
                uint8_t length = data[at] < 4 ? 4 : data[at];
                std::vector<uint8_t> r(length, 0);
                r[0] = 4; // processor
                r[1] = length;
                r[2] = static_cast<uint8_t>(records.size() + 1);
                at++;
                for (size_t i = 4; i < length && at < size; i++)
                        r[i] = data[at++];
                // The strings up to and including the first double NUL, which ends the set (added when missing).
                size_t strings = r.size();
                while (at < size) {
                        r.push_back(data[at++]);
                        if (r.size() >= strings + 2 && r[r.size() - 1] == 0 && r[r.size() - 2] == 0)
                                break;
                }
                if (r.size() < strings + 2 || r[r.size() - 1] != 0 || r[r.size() - 2] != 0)
                        r.insert(r.end(), {0, 0});
                auto copy = std::make_unique<uint8_t[]>(r.size());
                memcpy(copy.get(), r.data(), r.size());
                records.push_back(std::move(copy));
        }

        vxtest::FakeFirmware fw;
        bs::EFI_SMBIOS_PROTOCOL protocol = {};
        protocol.GetNext = get_next;
        fw.add_protocol(bs::EFI_SMBIOS_PROTOCOL_GUID, &protocol);
        if (bs::decide_virtual_map_default() != bs::EFI_SUCCESS)
                abort();
        for (auto &r : records) {
                auto *h = reinterpret_cast<const bs::EFI_SMBIOS_TABLE_HEADER *>(r.get());
                for (unsigned field = 0; field < 256; field++)
                        if (const char *s = bs::smbios_record_string(h, static_cast<uint8_t>(field)))
                                if (strlen(s) == 0)
                                        abort();
        }
        records.clear();
        return 0;
}
