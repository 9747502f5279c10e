// Measurement of the command line and the initial RAM disk into PCR 9, and the copy of the firmware's
// event log that the kernel reads after boot services are gone.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

namespace bootstub {

enum TaggedEventIndex : uint32_t {
        EVENT_INITRD = 0,
        EVENT_LOAD_OPTIONS = 1,
};

struct TaggedEvent {
        uint32_t pcr;
        uint32_t event_id;
        uint32_t description_length; // with the terminator
        char description[52];
};
static_assert(sizeof(TaggedEvent) == 64);

#pragma GCC visibility push(hidden)
extern const TaggedEvent tagged_events[2];
#pragma GCC visibility pop

constexpr uint32_t EV_EVENT_TAG = 6;
constexpr uint32_t EV_NO_ACTION = 3;
constexpr size_t TAGGED_RECORD_HEADER = 26;

// The table the kernel finds: the log's size, the final events already logged, the format, then the log.
struct [[gnu::packed]] EventLogTable {
        uint32_t size;
        uint32_t final_events_preboot_size;
        uint8_t version;
        uint8_t log[];
};
static_assert(offsetof(EventLogTable, final_events_preboot_size) == 4 && offsetof(EventLogTable, version) == 8 &&
              offsetof(EventLogTable, log) == 9);

// EFI_UNSUPPORTED, silently, without either measurement protocol; other failures warn.
EFI_STATUS measure_tagged_data(const void *data, uint64_t size, uint32_t event_index);
void publish_tpm_event_log();
void copy_tpm_event_log(uint32_t version, EFI_PHYSICAL_ADDRESS log_start, EFI_PHYSICAL_ADDRESS last_entry,
                        const void *final_events, bool truncated);
// 0 when the log's header or the event is malformed.
size_t tcg2_event_size(const void *event, const void *log_start);

} // namespace bootstub
