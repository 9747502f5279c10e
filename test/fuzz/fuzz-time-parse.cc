// Fuzz target for timestamp parsing: results stay in range and read back from their UTC text form.
#include <errno.h>
#include <stdint.h>

#include <string>

#include "log.h"
#include "time-format.h"
#include "time-parse.h"

// The input (up to a NUL) is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string text(reinterpret_cast<const char *>(data), size);

        usec_t u = 42;
        int r = parse_timestamp(text.c_str(), &u);
        assert_se(r == 0 || r == -EINVAL || r == -ERANGE);
        assert_se(r == 0 || u == 42);
        if (r < 0)
                return 0;

        // Only epoch seconds may lie beyond the formattable range.
        assert_se(u <= USEC_TIMESTAMP_FORMATTABLE_MAX || text.c_str()[0] == '@');
        // 0 formats as no timestamp at all.
        if (u > 0 && u <= USEC_TIMESTAMP_FORMATTABLE_MAX) {
                char buf[FORMAT_TIMESTAMP_MAX];
                usec_t back = 0;
                assert_se(format_timestamp_style(buf, sizeof buf, u, TIMESTAMP_US_UTC));
                assert_se(parse_timestamp(buf, &back) == 0);
                assert_se(back == u);
        }
        return 0;
}
