// Fuzz target for the boot stub's event-log walk: events of any bytes behind a spec-ID header whose algorithm
// list comes from the input too, sized and copied with their final-events table.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bootstub/measure.h"
#include "fake-firmware.h"

namespace {

void put32(std::vector<uint8_t> &b, uint32_t v) {
        for (int i = 0; i < 4; i++)
                b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The firmware's log lies in memory the stub trusts as far as the header's algorithm list goes; what follows
// the input is zeroed room for the largest event header such a list allows.
constexpr size_t SLACK = 12 + 4 * (2 + 64) + 4;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;
        size_t algorithms = data[0] % 4 + 1;
        if (size < 1 + 3 * algorithms)
                return 0;
        std::vector<uint8_t> spec;
        const char signature[16] = "Spec ID Event03";
        spec.insert(spec.end(), signature, signature + 16);
        put32(spec, 0);
        spec.insert(spec.end(), {0, 2, 0, 2});
        put32(spec, static_cast<uint32_t>(algorithms));
        for (size_t i = 0; i < algorithms; i++) {
                const uint8_t *a = data + 1 + 3 * i;
                spec.insert(spec.end(), {a[0], a[1], static_cast<uint8_t>(a[2] % 65), 0});
        }
        spec.push_back(0);

        std::vector<uint8_t> log;
        put32(log, 0);
        put32(log, bootstub::EV_NO_ACTION);
        log.insert(log.end(), 20, 0);
        put32(log, static_cast<uint32_t>(spec.size()));
        log.insert(log.end(), spec.begin(), spec.end());
        size_t events = log.size();
        size_t region = size - 1 - 3 * algorithms;
        log.insert(log.end(), data + 1 + 3 * algorithms, data + size);
        log.insert(log.end(), SLACK, 0);

        // The same events as a final-events table, counted up to the first one that would reach past the input.
        std::vector<uint8_t> finals(16, 0);
        finals.insert(finals.end(), log.begin() + static_cast<long>(events), log.end());
        uint64_t count = 0;
        for (size_t pos = 0; count < 16 && pos <= region;) {
                size_t n = bootstub::tcg2_event_size(finals.data() + 16 + pos, log.data());
                count++;
                if (n == 0 || n > region - pos)
                        break;
                pos += n;
        }
        memcpy(finals.data() + 8, &count, sizeof count);

        size_t first = bootstub::tcg2_event_size(log.data() + events, log.data());
        uint64_t last = first <= region ? reinterpret_cast<uint64_t>(log.data() + events) : 0;
        vxtest::FakeFirmware fw;
        bootstub::copy_tpm_event_log(2, reinterpret_cast<uint64_t>(log.data()), last, finals.data(), false);
        auto *t = static_cast<const bootstub::EventLogTable *>(fw.table(bootstub::TPM_EVENT_LOG_TABLE_GUID));
        if (!t || t->version != 2 || t->size > log.size())
                abort();
        return 0;
}
