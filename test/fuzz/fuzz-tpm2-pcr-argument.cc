// Fuzz target for PCR arguments: what becomes a mask also parses as a list, of the same PCRs, and appending a
// list to itself is refused without touching it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "log.h"
#include "tpm2-util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        const std::string text(reinterpret_cast<const char *>(data),
                               strnlen(reinterpret_cast<const char *>(data), size));

        Tpm2PCRValue *values = nullptr;
        size_t n = 0;
        int r = tpm2_parse_pcr_argument(text.c_str(), &values, &n);
        Owned<Tpm2PCRValue, free> owner{values};

        uint32_t mask = UINT32_MAX;
        int k = tpm2_parse_pcr_argument_to_mask(text.c_str(), &mask);
        if (r < 0) {
                assert_se(k < 0 && mask == UINT32_MAX);
                return 0;
        }
        assert_se(tpm2_pcr_values_valid(values, n));
        if (k == 0) {
                uint32_t from_values = 0;
                for (size_t i = 0; i < n; i++)
                        from_values |= UINT32_C(1) << values[i].index;
                assert_se(mask == from_values);
        }

        if (n > 0) {
                Tpm2PCRValue *before = owner.get();
                size_t n_before = n;
                assert_se(tpm2_parse_pcr_argument_append(text.c_str(), &before, &n_before) < 0);
                assert_se(before == owner.get() && n_before == n);
        }
        return 0;
}
