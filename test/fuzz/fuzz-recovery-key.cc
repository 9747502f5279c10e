// Fuzz target for recovery-key normalisation: the input (up to a NUL) is what a user typed.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "alloc-util.h"
#include "log.h"
#include "recovery-key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string typed(reinterpret_cast<const char *>(data), size);

        char *k = nullptr;
        int r = normalize_recovery_key(typed.c_str(), &k);
        if (r < 0) {
                assert_se(r == -EINVAL || r == -ENOMEM);
                return 0;
        }
        OwnedStr key{k};
        assert_se(strlen(k) == RECOVERY_KEY_MODHEX_FORMATTED_LENGTH - 1);

        // The canonical form is its own normal form, and so are its upper-case and dashless spellings.
        std::string canonical = k, dashless = k, upper = k;
        dashless.erase(std::remove(dashless.begin(), dashless.end(), '-'), dashless.end());
        for (char &c : upper)
                if (c >= 'a' && c <= 'z')
                        c = static_cast<char>(c - 'a' + 'A');
        for (const std::string &spelling : {canonical, dashless, upper}) {
                char *again = nullptr;
                assert_se(normalize_recovery_key(spelling.c_str(), &again) == 0);
                OwnedStr owner{again};
                assert_se(canonical == again);
        }
        return 0;
}
