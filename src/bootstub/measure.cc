// Measurement of tagged events into PCR 9, and the copy of the firmware's event log.
#include "measure.h"

#include "console.h"
#include "firmware.h"
#include "memory-string.h"
#include "stub-state.h"

namespace bootstub {

constexpr TaggedEvent tagged_events[2] = {
        {9, 0x8f3b22ec, 13, "Linux initrd"},
        {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

constexpr char SPEC_ID_SIGNATURE[16] = "Spec ID Event03";
constexpr size_t SPEC_ID_OFFSET = 32;
constexpr size_t TCG12_HEADER_SIZE = 32;

uint32_t read_u32(const uint8_t *p) {
        uint32_t v;
        memmove(&v, p, sizeof v);
        return v;
}

uint16_t read_u16(const uint8_t *p) {
        uint16_t v;
        memmove(&v, p, sizeof v);
        return v;
}

void write_u32(uint8_t *p, uint32_t v) {
        memmove(p, &v, sizeof v);
}

template <class T>
T *locate(const EFI_GUID &guid) {
        void *p = nullptr;
        if (efi_error(boot_services()->LocateProtocol(&guid, nullptr, &p)))
                return nullptr;
        return static_cast<T *>(p);
}

EFI_STATUS fill_and_extend(EFI_TCG2_PROTOCOL *tcg2, EFI_CC_MEASUREMENT_PROTOCOL *cc, const TaggedEvent &e,
                           uint32_t index, const void *data, uint64_t size, uint8_t **record_out) {
        uint32_t total = static_cast<uint32_t>(TAGGED_RECORD_HEADER + e.description_length);
        void *p = nullptr;
        if (EFI_STATUS s = allocate_pool(EfiLoaderData, total, &p); efi_error(s))
                return s;
        auto *r = static_cast<uint8_t *>(p);
        *record_out = r;
        auto *event = static_cast<EFI_TCG2_EVENT *>(p);
        event->Size = total;
        event->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
        event->Header.HeaderVersion = 1;
        event->Header.PcrIndex = index;
        event->Header.EventType = EV_EVENT_TAG;
        write_u32(r + 18, e.event_id);
        write_u32(r + 22, e.description_length);
        memmove(r + TAGGED_RECORD_HEADER, e.description, e.description_length);
        auto address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data);
        if (tcg2)
                return tcg2->HashLogExtendEvent(tcg2, 0, address, size, event);
        return cc->HashLogExtendEvent(cc, 0, address, size, event);
}

} // namespace

EFI_STATUS measure_tagged_data(const void *data, uint64_t size, uint32_t event_index) {
        const TaggedEvent &e = tagged_events[event_index];
        auto *tcg2 = locate<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID);
        EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
        uint32_t index = e.pcr;
        EFI_STATUS s;
        uint8_t *record = nullptr;
        if (!tcg2) {
                cc = locate<EFI_CC_MEASUREMENT_PROTOCOL>(EFI_CC_MEASUREMENT_PROTOCOL_GUID);
                if (!cc)
                        return EFI_UNSUPPORTED;
                s = cc->MapPcrToMrIndex(cc, e.pcr, &index);
        } else
                s = EFI_SUCCESS;
        if (!efi_error(s))
                s = fill_and_extend(tcg2, cc, e, index, data, size, &record);
        if (efi_error(s))
                stub_print(STUB_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n",
                           static_cast<int>(event_index), s);
        pool_free_checked(record);
        return s;
}

size_t tcg2_event_size(const void *event, const void *log_start) {
        auto *h = static_cast<const uint8_t *>(log_start);
        auto *ev = static_cast<const uint8_t *>(event);
        static constexpr uint8_t zero_digest[20] = {};
        if (read_u32(h) != 0 || read_u32(h + 4) != EV_NO_ACTION || memcmp(h + 8, zero_digest, 20) != 0 ||
            memcmp(h + SPEC_ID_OFFSET, SPEC_ID_SIGNATURE, 16) != 0)
                return 0;
        uint32_t algorithms = read_u32(h + SPEC_ID_OFFSET + 24);
        const uint8_t *list = h + SPEC_ID_OFFSET + 28;
        if (algorithms == 0 || read_u32(ev + 8) != algorithms)
                return 0;

        const uint8_t *p = ev + 12;
        for (uint32_t i = 0; i < algorithms; i++) {
                uint16_t id = read_u16(p);
                uint32_t k = 0;
                while (k < algorithms && read_u16(list + 4 * k) != id)
                        k++;
                if (k == algorithms)
                        return 0;
                p += 2 + read_u16(list + 4 * k + 2);
        }
        uint32_t event_size = read_u32(p);
        if (read_u32(ev + 4) == 0 && event_size == 0)
                return 0;
        return static_cast<size_t>(p + 4 + event_size - ev);
}

void copy_tpm_event_log(uint32_t version, EFI_PHYSICAL_ADDRESS log_start, EFI_PHYSICAL_ADDRESS last_entry,
                        const void *final_events, bool) {
        auto *start = reinterpret_cast<const uint8_t *>(log_start);
        auto *last = reinterpret_cast<const uint8_t *>(last_entry);
        size_t size = 0;
        if (last_entry != 0) {
                size_t last_size = version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
                                           ? TCG12_HEADER_SIZE + read_u32(last + 28)
                                           : tcg2_event_size(last, start);
                size = static_cast<size_t>(last_entry - log_start) + last_size;
        }

        void *p = nullptr;
        if (efi_error(allocate_pool(EfiACPIReclaimMemory, size + 12, &p))) {
                stub_print(STUB_ERROR "ERROR: Unable to allocate memory for event log\n");
                return;
        }

        size_t preboot = 0;
        if (final_events) {
                auto *f = static_cast<const uint8_t *>(final_events);
                uint64_t count;
                memmove(&count, f + 8, sizeof count);
                const uint8_t *ev = f + 16;
                for (uint64_t i = 0; i < count; i++) {
                        size_t n = tcg2_event_size(ev, start);
                        if (n == 0)
                                break;
                        preboot += n;
                        ev += n;
                }
        }

        memset(p, 0, size + 12);
        auto *table = static_cast<EventLogTable *>(p);
        table->size = static_cast<uint32_t>(size);
        table->final_events_preboot_size = static_cast<uint32_t>(preboot);
        table->version = static_cast<uint8_t>(version);
        memmove(table->log, start, size);
        if (efi_error(boot_services()->InstallConfigurationTable(&TPM_EVENT_LOG_TABLE_GUID, table)))
                boot_services()->FreePool(table);
}

void publish_tpm_event_log() {
        EFI_PHYSICAL_ADDRESS start = 0, last = 0;
        BOOLEAN truncated = 0;
        uint32_t version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
        const void *final_events = nullptr;

        if (auto *tcg2 = locate<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID)) {
                EFI_STATUS s = tcg2->GetEventLog(tcg2, version, &start, &last, &truncated);
                if (efi_error(s) || start == 0) {
                        version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
                        if (efi_error(tcg2->GetEventLog(tcg2, version, &start, &last, &truncated)))
                                return;
                } else
                        final_events = find_config_table(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        } else if (auto *cc = locate<EFI_CC_MEASUREMENT_PROTOCOL>(EFI_CC_MEASUREMENT_PROTOCOL_GUID)) {
                if (efi_error(cc->GetEventLog(cc, version, &start, &last, &truncated)))
                        return;
                final_events = find_config_table(&EFI_CC_FINAL_EVENTS_TABLE_GUID);
        } else
                return;

        if (start != 0)
                copy_tpm_event_log(version, start, last, final_events, truncated != 0);
}

} // namespace bootstub
