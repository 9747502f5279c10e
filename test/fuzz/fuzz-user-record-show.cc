// Fuzz target for the record display: records loaded from arbitrary JSON (users, else groups) are
// printed in colour to /dev/null.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>

#include <string>

#include "group-record.h"
#include "log.h"
#include "user-record-show.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 16384)
                return 0;
        log_set_max_level(LOG_CRIT);
        // The colour mode is decided once per process: the coloured paths are the longer ones.
        static bool quiet = [] {
                setenv("VEXMORA_COLORS", "256", 0);
                return freopen("/dev/null", "w", stdout) != nullptr;
        }();
        (void) quiet;

        const std::string text(reinterpret_cast<const char *>(data),
                               strnlen(reinterpret_cast<const char *>(data), size));
        OwnedJsonVariant v;
        if (vx_json_parse(text.c_str(), 0, v.put(), nullptr, nullptr) < 0)
                return 0;

        OwnedUserRecord u{user_record_new()};
        assert_se(u);
        if (user_record_load(u.get(), v.get(), 0x1f8080) >= 0)
                user_record_show(u.get(), false);

        OwnedGroupRecord g{group_record_new()};
        assert_se(g);
        if (group_record_load(g.get(), v.get(), 0x1f8080) >= 0)
                group_record_show(g.get(), false);
        fflush(stdout);
        return 0;
}
