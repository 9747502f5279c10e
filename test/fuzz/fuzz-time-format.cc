// Fuzz target for the time-span parsers: results checked against each other and read back from their text form.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "log.h"
#include "time-format.h"

namespace {

bool is_parse_error(int r) {
        return r == -EINVAL || r == -ERANGE;
}

// Formatting at full accuracy reads back exactly, as long as no term reaches the parser's overflow bound.
void check_round_trip(usec_t u, usec_t accuracy, size_t l) {
        char buf[FORMAT_TIMESPAN_MAX];
        if (u < 584542 * USEC_PER_YEAR || u == USEC_INFINITY) {
                usec_t back = 0;
                assert_se(parse_sec(format_timespan(buf, sizeof buf, u, 1), &back) == 0);
                assert_se(back == u);
                if (u != USEC_INFINITY) {
                        assert_se(parse_sec(format_timespan(buf, sizeof buf, u, accuracy), &back) == 0);
                        assert_se(back <= u);
                }
        }

        // A cut text stays inside the buffer and terminated.
        memset(buf, 'Z', sizeof buf);
        assert_se(format_timespan(buf, l, u, accuracy) == buf);
        assert_se(strnlen(buf, l) < l);
        for (size_t i = l; i < sizeof buf; i++)
                assert_se(buf[i] == 'Z');
}

void check_timestamps(usec_t u, size_t l) {
        char buf[FORMAT_TIMESTAMP_RELATIVE_MAX];
        for (int style = 0; style < _TIMESTAMP_STYLE_MAX; style++) {
                const char *r = format_timestamp_style(buf, l, u, (TimestampStyle) style);
                assert_se(!r || (r == buf && strnlen(buf, l) < l));
        }
        const char *r = format_timestamp_relative_full(buf, l, u, CLOCK_MONOTONIC, u & 1);
        assert_se(!r || (r == buf && strnlen(buf, l) < l));
}

} // namespace

// The first byte picks the default unit, the accuracy and a buffer size; the rest (up to a NUL) is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static const usec_t units[] = {
                1, USEC_PER_MSEC, USEC_PER_SEC, USEC_PER_MINUTE, 7, USEC_PER_YEAR, UINT64_MAX / 3, UINT64_MAX,
        };
        if (size < 1)
                return 0;

        const usec_t unit = units[data[0] % 8], accuracy = units[(data[0] >> 3) % 8];
        const size_t l = data[0] % FORMAT_TIMESPAN_MAX + 1;
        const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
        const char *s = text.c_str();

        usec_t u = 42;
        int r = parse_time(s, &u, unit);
        assert_se(r == 0 || is_parse_error(r));
        assert_se(r == 0 || u == 42);
        assert_se(parse_time(s, nullptr, unit) == r);

        usec_t sec = 42;
        int rs = parse_sec(s, &sec);
        if (unit == USEC_PER_SEC)
                assert_se(rs == r && sec == u);

        nsec_t n = 42;
        int rn = parse_nsec(s, &n);
        assert_se(rn == 0 || is_parse_error(rn));
        assert_se(rn == 0 || n == 42);

        // "infinity" is the only way to the all-ones value.
        if (r == 0 && u == USEC_INFINITY)
                assert_se(rn == 0 && n == NSEC_INFINITY);

        if (r == 0) {
                check_round_trip(u, accuracy, l);
                check_timestamps(u, l);
        }
        return 0;
}
