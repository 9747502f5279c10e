// Fuzz target for capability sets and securebits as text.
#include <stdint.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "cap-list.h"
#include "capability-util.h"
#include "log.h"
#include "securebits-util.h"

// Whatever parses formats to text that parses back to the same set, as far as the kernel knows it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        const std::string text(reinterpret_cast<const char *>(data), size);

        uint64_t set = 0;
        int r = capability_set_from_string(text.c_str(), &set);
        assert_se(IN_SET(r, 0, 1));
        assert_se(!(set & (UINT64_C(1) << 63)));

        OwnedStr plain, negative;
        assert_se(capability_set_to_string(set, plain.put()) == 0);
        assert_se(capability_set_to_string_negative(set, negative.put()) == 0);
        assert_se(strlen(negative.get()) <= strlen(plain.get()));
        uint64_t back = 0;
        assert_se(capability_set_from_string(plain.get(), &back) == 1);
        assert_se(back == (set & all_capabilities()));

        int bits = secure_bits_from_string(text.c_str());
        assert_se(bits >= 0 && bits <= 0x3f);
        OwnedStr names;
        assert_se(secure_bits_to_string_alloc(bits, names.put()) == 0);
        assert_se(secure_bits_from_string(names.get()) == bits);
        return 0;
}
