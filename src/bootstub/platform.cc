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

namespace {

constexpr uint16_t PCI_CLASS_DISPLAY = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE = 0x0604;
constexpr uint32_t PCI_COMMAND = 0x04;
constexpr uint32_t PCI_CLASS_CODE = 0x0a;
constexpr uint16_t PCI_COMMAND_MASTER = 0x4;

EFI_PCI_IO_PROTOCOL *pci_io(EFI_HANDLE handle) {
        EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
        void *p = nullptr;
        if (efi_error(boot_services()->HandleProtocol(handle, &guid, &p)))
                return nullptr;
        return static_cast<EFI_PCI_IO_PROTOCOL *>(p);
}

bool read_config16(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t *value) {
        return !efi_error(pci->PciRead(pci, EfiPciIoWidthUint16, offset, 1, value));
}

} // namespace

void quiesce_pci_bridges() {
        EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
        uintptr_t count = 0;
        EFI_HANDLE *handles = nullptr;
        if (efi_error(boot_services()->LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &handles))) {
                stub_print(STUB_ERROR "ERROR: Failed to locate PCI I/O handles\n");
                return;
        }
        for (uintptr_t i = 0; i < count; i++) {
                EFI_PCI_IO_PROTOCOL *pci = pci_io(handles[i]);
                uintptr_t segment, bus, device, function;
                uint16_t class_code;
                if (!pci || efi_error(pci->GetLocation(pci, &segment, &bus, &device, &function)) || bus == 0 ||
                    !read_config16(pci, PCI_CLASS_CODE, &class_code) || class_code == PCI_CLASS_DISPLAY)
                        continue;
                boot_services()->DisconnectController(handles[i], nullptr, nullptr);
        }
        for (uintptr_t i = 0; i < count; i++) {
                EFI_PCI_IO_PROTOCOL *pci = pci_io(handles[i]);
                uint16_t class_code, command;
                if (!pci || !read_config16(pci, PCI_CLASS_CODE, &class_code) || class_code != PCI_CLASS_BRIDGE ||
                    !read_config16(pci, PCI_COMMAND, &command) || !(command & PCI_COMMAND_MASTER))
                        continue;
                command &= static_cast<uint16_t>(~PCI_COMMAND_MASTER);
                if (efi_error(pci->PciWrite(pci, EfiPciIoWidthUint16, PCI_COMMAND, 1, &command)))
                        stub_print(STUB_ERROR "ERROR: Failed to disable PCI busmastering\n");
        }
        boot_services()->FreePool(handles);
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

void publish_random_seed() {
        EFI_GUID rng_guid = EFI_RNG_PROTOCOL_GUID;
        void *p = nullptr;
        auto *rng = efi_error(boot_services()->LocateProtocol(&rng_guid, nullptr, &p))
                            ? nullptr
                            : static_cast<EFI_RNG_PROTOCOL *>(p);
        uintptr_t variable_size = 0;
        read_firmware_variable(u"RandomSeed", &RANDOM_SEED_TABLE_GUID, nullptr, &variable_size, nullptr);
        if (!rng && variable_size == 0)
                return;

        auto *old = static_cast<RandomSeedTable *>(find_config_table(&RANDOM_SEED_TABLE_GUID));
        uint32_t old_size = old && old->size <= RANDOM_SEED_TAKEOVER_MAX ? old->size : 0;
        bool use_old = old && old->size <= RANDOM_SEED_TAKEOVER_MAX;

        uint64_t total = static_cast<uint64_t>(variable_size) + (rng ? RANDOM_SEED_GENERATOR_BYTES : 0) + old_size;
        uint64_t alloc = total < variable_size || total > UINT64_MAX - sizeof(RandomSeedTable)
                                 ? UINT64_MAX
                                 : total + sizeof(RandomSeedTable);
        void *q = nullptr;
        if (efi_error(allocate_pool(EfiACPIReclaimMemory, alloc, &q))) {
                stub_print(STUB_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
                if (old)
                        stub_print(STUB_WARNING "WARNING: Retaining bootloader-supplied seed only");
                return;
        }
        auto *seed = static_cast<RandomSeedTable *>(q);

        uint64_t filled = 0;
        if (rng) {
                EFI_STATUS s = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, RANDOM_SEED_GENERATOR_BYTES, seed->bits);
                if (s == EFI_UNSUPPORTED)
                        s = rng->GetRNG(rng, nullptr, RANDOM_SEED_GENERATOR_BYTES, seed->bits);
                filled = efi_error(s) ? 0 : RANDOM_SEED_GENERATOR_BYTES;
        }
        if (variable_size != 0) {
                uintptr_t size = variable_size;
                EFI_STATUS s = read_firmware_variable(u"RandomSeed", &RANDOM_SEED_TABLE_GUID, nullptr, &size,
                                                      seed->bits + filled);
                // A stored seed is used once.
                if (!efi_error(s))
                        s = stub_system_table->RuntimeServices->SetVariable(u"RandomSeed", &RANDOM_SEED_TABLE_GUID, 0,
                                                                            0, nullptr);
                if (!efi_error(s) && size == variable_size)
                        filled += variable_size;
                else
                        wipe_memory(seed->bits + filled, variable_size);
        }

        EFI_STATUS installed = EFI_NOT_READY;
        if (filled != 0) {
                if (use_old)
                        memmove(seed->bits + filled, old->bits, old_size);
                seed->size = static_cast<uint32_t>(filled + old_size);
                installed = boot_services()->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, seed);
        }
        if (efi_error(installed)) {
                wipe_memory(seed, alloc);
                boot_services()->FreePool(seed);
                stub_print(STUB_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
                if (old)
                        stub_print(STUB_WARNING "WARNING: Retaining bootloader-supplied seed only");
                return;
        }
        if (use_old) {
                wipe_memory(old, sizeof(RandomSeedTable) + old_size);
                boot_services()->FreePool(old);
        }
}

} // namespace bootstub
