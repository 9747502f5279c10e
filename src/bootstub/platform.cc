#include "platform.h"

#include "console.h"
#include "firmware.h"
#include "memory-string.h"
#include "stub-state.h"

namespace bootstub {

constinit SecureBootState secure_boot_state_cache = SECURE_BOOT_UNSET;

namespace {

constexpr uint8_t SMBIOS_PROCESSOR = 4;
constexpr uint8_t PROCESSOR_ID_OFFSET = 8;
constexpr uint8_t PROCESSOR_VERSION_FIELD = 0x10;

bool needs_virtual_map(const EFI_SMBIOS_TABLE_HEADER *record) {
        if (record->Length >= PROCESSOR_ID_OFFSET + 4) {
                uint32_t id;
                memmove(&id, reinterpret_cast<const uint8_t *>(record) + PROCESSOR_ID_OFFSET, sizeof id);
                id &= 0xffff000f;
                if (id == 0x0a160001 || id == 0x0a160002)
                        return true;
        }
        const char *version = smbios_record_string(record, PROCESSOR_VERSION_FIELD);
        return version &&
               (strncmp(version, "Ampere(TM) Altra(TM) Processor", 30) == 0 || strncmp(version, "eMAG", 4) == 0);
}

// A one-byte variable; false when it cannot be read as one.
bool read_byte_variable(const CHAR16 *name, const EFI_GUID *vendor, uint8_t *value, uint32_t *attributes,
                        EFI_STATUS *status) {
        uintptr_t size = 1;
        *status = read_firmware_variable(name, vendor, attributes, &size, value);
        return !efi_error(*status);
}

} // namespace

const EFI_SMBIOS_TABLE_HEADER *find_smbios_record(uint8_t type) {
        EFI_GUID guid = EFI_SMBIOS_PROTOCOL_GUID;
        void *p = nullptr;
        if (efi_error(boot_services()->LocateProtocol(&guid, nullptr, &p)))
                return nullptr;
        auto *smbios = static_cast<EFI_SMBIOS_PROTOCOL *>(p);
        uint16_t handle = 0xfffe;
        EFI_SMBIOS_TABLE_HEADER *record = nullptr;
        if (efi_error(smbios->GetNext(smbios, &handle, &type, &record, nullptr)))
                return nullptr;
        return record;
}

const char *smbios_record_string(const EFI_SMBIOS_TABLE_HEADER *record, uint8_t string_number_field) {
        if (!record)
                return nullptr;
        const auto *base = reinterpret_cast<const uint8_t *>(record);
        // A field beyond the formatted area names no string.
        if (string_number_field >= record->Length)
                return nullptr;
        uint8_t number = base[string_number_field];
        const char *s = reinterpret_cast<const char *>(base + record->Length);
        for (uint8_t i = 1; i < number; i++) {
                if (*s == 0)
                        return nullptr;
                s += strlen(s) + 1;
        }
        return *s == 0 ? nullptr : s;
}

EFI_STATUS decide_virtual_map_default() {
        const EFI_SMBIOS_TABLE_HEADER *record = find_smbios_record(SMBIOS_PROCESSOR);
        if (record && needs_virtual_map(record))
                stub_print(STUB_WARNING "WARNING: Working around broken SetVirtualAddressMap()\n");
        else
                stub_options.no_virtual_map = true;
        return EFI_SUCCESS;
}

SecureBootState query_secure_boot_state() {
        if (secure_boot_state_cache != SECURE_BOOT_UNSET)
                return secure_boot_state_cache;
        SecureBootState state = SECURE_BOOT_ENABLED;
        uint8_t secure_boot = 0, setup_mode = 0, mok = 0;
        uint32_t attributes = 0;
        EFI_STATUS status;
        if (!read_byte_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE_GUID, &secure_boot, nullptr, &status)) {
                if (status == EFI_NOT_FOUND)
                        state = SECURE_BOOT_DISABLED;
                else {
                        state = SECURE_BOOT_UNKNOWN;
                        stub_print(STUB_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
                }
        } else {
                if (!read_byte_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE_GUID, &setup_mode, nullptr, &status))
                        setup_mode = 0;
                if (secure_boot == 0 || setup_mode == 1)
                        state = SECURE_BOOT_DISABLED;
                // Only a flag the first-stage loader set for this boot counts; a stored one is not trusted.
                else if (read_byte_variable(u"MokSBStateRT", &SHIM_LOCK_GUID, &mok, &attributes, &status) &&
                         !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok == 1)
                        state = SECURE_BOOT_DISABLED;
        }
        if (state == SECURE_BOOT_ENABLED)
                stub_print(STUB_INFO "UEFI Secure Boot is enabled.\n");
        secure_boot_state_cache = state;
        return state;
}

} // namespace bootstub
