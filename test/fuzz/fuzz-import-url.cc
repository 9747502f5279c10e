// Fuzz target for the import naming helpers: URL components and suffixes stay within the input, and the
// results relate to it as promised.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "import-util.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (size > 4096)
                size = 4096;
        // The first byte picks how many components to drop; the rest is the text (without NUL bytes).
        size_t drop = size > 0 ? data[0] % 8 : 0;
        std::string text(reinterpret_cast<const char *>(data) + (size > 0), size > 0 ? size - 1 : 0);
        text.resize(strnlen(text.c_str(), text.size()));
        const char *s = text.c_str();

        const char *behind = skip_protocol_and_hostname(s);
        assert_se(!behind || (behind > s && behind <= s + text.size()));

        char *last = nullptr;
        int r = import_url_last_component(s, &last);
        assert_se(r == 0 || r == -EINVAL || r == -EADDRNOTAVAIL || r == -ENOMEM);
        assert_se((r == -EINVAL) == !behind);
        if (r == 0) {
                assert_se(last && !strchr(last, '/') && strstr(s, last));
                free(last);
        }

        char *changed = nullptr;
        r = import_url_change_suffix(s, drop, "SUFFIX", &changed);
        assert_se(r == 0 || r == -EINVAL || r == -ENOMEM);
        if (r == 0) {
                size_t n = strlen(changed);
                assert_se(n >= 7 && strcmp(changed + n - 7, "/SUFFIX") == 0);
                assert_se(strncmp(changed, s, n - 7) == 0);
                free(changed);
        }

        char *stripped = nullptr;
        r = tar_strip_suffixes(s, &stripped);
        assert_se(r == 0 || r == -EINVAL || r == -ENOMEM);
        if (r == 0) {
                assert_se(*stripped && strncmp(stripped, s, strlen(stripped)) == 0);
                free(stripped);
        }
        r = raw_strip_suffixes(s, &stripped);
        assert_se(r == 0 || r == -ENOMEM);
        if (r == 0) {
                assert_se(strncmp(stripped, s, strlen(stripped)) == 0);
                char *again = nullptr;
                assert_se(raw_strip_suffixes(stripped, &again) == 0 && strcmp(again, stripped) == 0);
                free(again);
                free(stripped);
        }
        return 0;
}
