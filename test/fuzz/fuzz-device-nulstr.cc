// Fuzz target for devices built from the event form (NUL-terminated KEY=value texts, as the monitor
// receives them). A device that is built must be sound and give an event form that builds the same.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device-private.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "string-util.h"

namespace {

// The form's entries, sorted, with the words of the set-valued ones sorted too: sets may come out in
// another order.
std::vector<std::string> normalized(const char *nulstr, size_t len) {
        std::vector<std::string> entries;
        for (const char *p = nulstr; p < nulstr + len; p += strlen(p) + 1) {
                std::string e = p;
                size_t eq = e.find('=');
                assert_se(eq != std::string::npos);
                std::string key = e.substr(0, eq);
                if (key == "TAGS" || key == "CURRENT_TAGS" || key == "DEVLINKS") {
                        std::vector<std::string> words;
                        std::string value = e.substr(eq + 1), w;
                        for (char c : value + ' ') {
                                if (c == ':' || c == ' ') {
                                        if (!w.empty())
                                                words.push_back(w);
                                        w.clear();
                                } else
                                        w += c;
                        }
                        std::sort(words.begin(), words.end());
                        e = key;
                        for (const auto &x : words)
                                e += " " + x;
                }
                entries.push_back(e);
        }
        std::sort(entries.begin(), entries.end());
        return entries;
}

void check_sound(vx_device *d) {
        assert_se(d->sealed);
        assert_se(d->seqnum > 0 && d->action >= 0 && d->subsystem);
        // The syspath stays below /sys: attribute access goes there.
        assert_se(path_startswith(d->syspath, "/sys/") && path_is_normalized(d->syspath));
        const char *value;
        for (const char *key = vx_device_get_property_first(d, &value); key;
             key = vx_device_get_property_next(d, &value))
                assert_se(!strpbrk(key, "\n\r") && !strpbrk(value, "\n\r"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size == 0)
                return 0;
        log_set_max_level(LOG_CRIT);

        std::string input(reinterpret_cast<const char *>(data), size);
        OwnedDevice first;
        if (device_new_from_nulstr(first.put(), input.data(), input.size()) < 0)
                return 0;
        check_sound(first.get());

        const char *nulstr;
        size_t len;
        assert_se(device_get_properties_nulstr(first.get(), &nulstr, &len) == 0);
        assert_se(nulstr[len] == 0);
        char **strv;
        assert_se(device_get_properties_strv(first.get(), &strv) == 0);

        std::string copy(nulstr, len);
        OwnedDevice second;
        assert_se(device_new_from_nulstr(second.put(), copy.data(), copy.size()) == 0);
        check_sound(second.get());
        const char *again;
        size_t again_len;
        assert_se(device_get_properties_nulstr(second.get(), &again, &again_len) == 0);
        assert_se(normalized(again, again_len) == normalized(nulstr, len));
        return 0;
}
