// Fuzz target for D-Bus signatures, names and object paths from received messages and match rules.
#include <stdint.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "bus-internal.h"
#include "bus-signature.h"
#include "log.h"

// A valid signature is a run of complete types whose lengths add up; single and pair agree with the
// measured elements; a valid path is its own prefix and escaping keeps only the safe bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string s(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
        const char *p = s.c_str();

        size_t l;
        int r = signature_element_length(p, &l);
        assert_se(r == 0 || r == -EINVAL);
        assert_se(r < 0 || (l > 0 && l <= s.size()));
        assert_se(signature_is_single(p, true) == (r == 0 && l == s.size()));

        if (signature_is_valid(p, true)) {
                assert_se(s.size() <= BUS_SIGNATURE_LENGTH_MAX);
                size_t n = 0;
                while (n < s.size()) {
                        assert_se(signature_element_length(p + n, &l) == 0);
                        n += l;
                }
                assert_se(n == s.size());
        }
        if (signature_is_pair(p))
                assert_se(signature_is_single(p + 1, false));

        if (object_path_is_valid(p)) {
                const char *rest = object_path_startswith(p, p);
                assert_se(rest && *rest == 0);
                assert_se(path_simple_pattern(p, p) && path_complex_pattern(p, p));
        }
        (void) interface_name_is_valid(p);
        (void) member_name_is_valid(p);
        (void) service_name_is_valid(p);

        OwnedStr e{bus_address_escape(p)};
        assert_se(e && strlen(e.get()) >= s.size());
        return 0;
}
