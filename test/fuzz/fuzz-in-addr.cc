// Fuzz target for IP address and prefix texts.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "in-addr-util.h"
#include "log.h"
#include "owned.h"

namespace {

// What parses must format back to text that parses to the same address.
void round_trip(int family, const InAddrUnion &u, uint8_t prefixlen) {
        char *s = nullptr;
        assert_se(in_addr_to_string(family, &u, &s) == 0);
        OwnedStr guard{s};
        InAddrUnion again;
        assert_se(in_addr_from_string(family, s, &again) == 0);
        assert_se(in_addr_equal(family, &u, &again) == 1);

        char buf[INET6_ADDRSTRLEN + 4];
        assert_se(in_addr_prefix_to_string(family, &u, prefixlen, buf, sizeof buf) == 0);
        uint8_t l;
        assert_se(in_addr_prefix_from_string(buf, family, &again, &l) == 0);
        assert_se(in_addr_equal(family, &u, &again) == 1 && l == prefixlen);

        InAddrUnion start, end;
        int r = in_addr_prefix_range(family, &u, prefixlen, &start, &end);
        assert_se(r == 0 || r == -ERANGE);
        if (r == 0)
                assert_se(in_addr_prefix_covers_full(family, &start, prefixlen, &u, FAMILY_ADDRESS_SIZE(family) * 8) ==
                          1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string s(reinterpret_cast<const char *>(data), size);

        int family = 0;
        InAddrUnion u = {};
        if (in_addr_from_string_auto(s.c_str(), &family, &u) == 0)
                round_trip(family, u, uint8_t(FAMILY_ADDRESS_SIZE(family) * 8));

        uint8_t prefixlen = 0;
        for (PrefixLenMode mode : {PREFIXLEN_USE_FULL, PREFIXLEN_REFUSE_MISSING}) {
                int r = in_addr_prefix_from_string_auto_full(s.c_str(), mode, &family, &u, &prefixlen);
                assert_se(IN_SET(r, 0, -EINVAL, -ERANGE, -ENOANO, -ENOMEM));
                if (r == 0) {
                        assert_se(prefixlen <= FAMILY_ADDRESS_SIZE(family) * 8);
                        round_trip(family, u, prefixlen);
                }
        }
        for (int f : {AF_INET, AF_INET6}) {
                int r = in_addr_parse_prefixlen(f, s.c_str(), &prefixlen);
                assert_se(IN_SET(r, 0, -EINVAL, -ERANGE));
        }
        return 0;
}
