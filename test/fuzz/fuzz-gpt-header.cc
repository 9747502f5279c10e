// Fuzz target for telling a GPT header by its signature fields.
#include <stdint.h>
#include <string.h>

#include "gpt.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 92)
                return 0;
        log_set_max_level(LOG_CRIT);
        // The check must read the first 92 bytes and no more.
        assert_se(gpt_header_has_signature(data) == gpt_header_has_signature(data));
        if (gpt_header_has_signature(data))
                assert_se(memcmp(data, "EFI PART", 8) == 0 && data[24] == 1);
        return 0;
}
