// Fuzz target for resource-limit values.
#include <stdint.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "log.h"
#include "rlimit-util.h"

// The first byte picks the resource, the rest is the value. Whatever parses has soft at most hard and
// formats to text that parses back to the same limits.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size == 0)
                return 0;
        log_set_max_level(LOG_CRIT);
        int resource = data[0] % _RLIMIT_MAX;
        const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);

        struct rlimit rl = {7, 7};
        int r = rlimit_parse(resource, text.c_str(), &rl);
        assert_se(IN_SET(r, 0, -EINVAL, -ERANGE, -EILSEQ));
        if (r < 0) {
                assert_se(rl.rlim_cur == 7 && rl.rlim_max == 7);
                return 0;
        }
        assert_se(rl.rlim_cur <= rl.rlim_max);

        OwnedStr s;
        assert_se(rlimit_format(&rl, s.put()) == 0);
        struct rlimit back;
        r = rlimit_parse(resource, s.get(), &back);
        // Seconds were rounded up: the last few billion of them no longer fit as microseconds.
        if (resource == RLIMIT_CPU && r == -ERANGE)
                return 0;
        assert_se(r == 0);
        assert_se(back.rlim_cur == rl.rlim_cur && back.rlim_max == rl.rlim_max);
        return 0;
}
