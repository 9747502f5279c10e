// Fuzz target for the parsers of terminal replies: cursor-position reports and background colors.
#include <limits.h>
#include <stdint.h>

#include "log.h"
#include "terminal-reply.h"

namespace {

// The decimal number that ends just before data[*end]; moves *end to its first digit. False for no digits or
// a value beyond UINT_MAX.
bool number_before(const uint8_t *data, size_t *end, uint64_t *ret) {
        size_t first = *end;
        while (first > 0 && data[first - 1] >= '0' && data[first - 1] <= '9')
                first--;
        if (first == *end)
                return false;

        uint64_t v = 0;
        for (size_t i = first; i < *end; i++) {
                v = v * 10 + (data[i] - '0');
                if (v > UINT_MAX)
                        return false;
        }
        *end = first;
        *ret = v;
        return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        CursorReportParser cursor;
        BackgroundColorParser background;
        for (size_t i = 0; i < size; i++) {
                char c = static_cast<char>(data[i]);

                if (cursor.feed(c)) {
                        // A report is exactly ESC '[' ROW ';' COLUMN 'R' with both numbers positive.
                        assert_se(c == 'R' && cursor.row > 0 && cursor.column > 0);
                        size_t end = i;
                        uint64_t row, column;
                        assert_se(number_before(data, &end, &column) && column == cursor.column);
                        assert_se(end > 0 && data[--end] == ';');
                        assert_se(number_before(data, &end, &row) && row == cursor.row);
                        assert_se(end >= 2 && data[end - 1] == '[' && data[end - 2] == '\033');
                        cursor.reset();
                }

                if (background.feed(c)) {
                        assert_se(c == '\007' || (c == '\\' && i > 0 && data[i - 1] == '\033'));
                        for (size_t k = 0; k < 3; k++) {
                                double v = background.value(k);
                                assert_se(v >= 0.0 && v <= 1.0);
                        }
                        background = BackgroundColorParser();
                }
        }
        return 0;
}
