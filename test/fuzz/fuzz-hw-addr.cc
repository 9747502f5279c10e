// Fuzz target for hardware address text.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "ether-addr-util.h"
#include "log.h"

// Whatever parses has a length the expected length admits and formats back to text that parses to
// the same address; whatever fails leaves the output alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string s(reinterpret_cast<const char *>(data), size);

        for (size_t expected : {(size_t) 0, (size_t) 4, (size_t) 6, (size_t) 8, (size_t) 16, (size_t) 20,
                                (size_t) HW_ADDR_MAX_SIZE, SIZE_MAX}) {
                HwAddr a;
                memset(&a, 0xa5, sizeof a);
                int r = parse_hw_addr_full(s.c_str(), expected, &a);
                assert_se(r == 0 || r == -EINVAL);
                if (r < 0) {
                        assert_se(a.length == (size_t) 0xa5a5a5a5a5a5a5a5ULL);
                        continue;
                }

                if (expected == 0)
                        assert_se(IN_SET(a.length, 4U, 6U, 16U, 20U));
                else if (expected == SIZE_MAX)
                        assert_se(a.length >= 2 && a.length <= HW_ADDR_MAX_SIZE);
                else
                        assert_se(a.length == expected);

                char text[HW_ADDR_TO_STRING_MAX];
                hw_addr_to_string_full(&a, {}, text);
                assert_se(strlen(text) == 3 * a.length - 1);
                HwAddr b;
                assert_se(parse_hw_addr_full(text, SIZE_MAX, &b) == 0);
                assert_se(hw_addr_compare(&a, &b) == 0);
                assert_se(parse_hw_addr_full(text, expected, &b) == 0);
                assert_se(hw_addr_compare(&a, &b) == 0);
        }

        struct ether_addr e;
        if (parse_ether_addr(s.c_str(), &e) == 0) {
                char text[ETHER_ADDR_TO_STRING_MAX];
                struct ether_addr back;
                assert_se(parse_ether_addr(ether_addr_to_string(&e, text), &back) == 0);
                assert_se(ether_addr_compare(&e, &back) == 0);
        }
        return 0;
}
