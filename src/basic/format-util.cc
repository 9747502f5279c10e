// Formatting numbers for people: byte counts with unit suffixes.
#include "format-util.h"

#include <inttypes.h>
#include <stdio.h>

#include "log.h"

namespace {

// One unit: values from factor upwards are divided by it and get suffix.
struct Factor {
        const char *suffix;
        uint64_t factor;
};

// Largest first; the K row is last.
constexpr Factor iec[] = {
        {"E", UINT64_C(1) << 60}, {"P", UINT64_C(1) << 50}, {"T", UINT64_C(1) << 40},
        {"G", UINT64_C(1) << 30}, {"M", UINT64_C(1) << 20}, {"K", UINT64_C(1) << 10},
};
constexpr Factor si[] = {
        {"E", UINT64_C(1000000000000000000)}, {"P", UINT64_C(1000000000000000)}, {"T", UINT64_C(1000000000000)},
        {"G", UINT64_C(1000000000)},          {"M", UINT64_C(1000000)},          {"K", UINT64_C(1000)},
};
// The row count is taken from iec for both tables, so they must be equally long.
static_assert(ELEMENTSOF(iec) == ELEMENTSOF(si));

} // namespace

char *format_bytes_full(char *buf, size_t l, uint64_t t, FormatBytesFlags flags) {
        assert_se(buf);
        assert_se(l > 0);

        if (t == UINT64_MAX)
                return nullptr;

        const Factor *table = (flags & FORMAT_BYTES_BINARY) ? iec : si;
        const size_t n = ELEMENTSOF(iec);

        if (t < table[n - 1].factor)
                snprintf(buf, l, "%" PRIu64 "%s", t, (flags & FORMAT_BYTES_SUFFIX_B) ? "B" : "");
        else {
                size_t i = 0;
                // Stops at the K row at the latest, since t is at least that factor here.
                while (t < table[i].factor)
                        i++;

                // Truncated like the integer part, so that "1023.9K" never becomes "1024.0K".
                uint64_t smaller = i + 1 < n ? table[i + 1].factor : 1;
                // Dividing by the smaller unit first keeps the multiplication by 10 within 64
                // bits. For 1572864 in binary: 1572864 / 1024 = 1536, 1536 * 10 / 1024 = 15, 15 %
                // 10 = 5, hence "1.5M".
                uint64_t tenth = (t / smaller * 10 / table[n - 1].factor) % 10;

                if ((flags & FORMAT_BYTES_TENTHS) && tenth != 0)
                        snprintf(buf, l, "%" PRIu64 ".%" PRIu64 "%s", t / table[i].factor, tenth, table[i].suffix);
                else
                        snprintf(buf, l, "%" PRIu64 "%s", t / table[i].factor, table[i].suffix);
        }

        buf[l - 1] = 0;
        return buf;
}
