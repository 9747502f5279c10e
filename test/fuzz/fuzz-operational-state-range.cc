// Fuzz target for operational-state ranges.
#include <stdint.h>
#include <string.h>

#include <string>

#include "log.h"
#include "network-util.h"

// A parsed range is ordered and its ends have names that parse back to it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string s(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

        LinkOperstateRange range = {LINK_OPERSTATE_OFF, LINK_OPERSTATE_OFF};
        int r = parse_operational_state_range(s.c_str(), &range);
        assert_se(r == 0 || r == -EINVAL);
        if (r < 0)
                return 0;
        assert_se(range.min <= range.max);
        std::string again =
                std::string(link_operstate_to_string(range.min)) + ":" + link_operstate_to_string(range.max);
        LinkOperstateRange back = {};
        assert_se(parse_operational_state_range(again.c_str(), &back) == 0);
        assert_se(back.min == range.min && back.max == range.max);
        return 0;
}
