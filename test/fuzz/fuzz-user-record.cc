// Fuzz target for user records: arbitrary JSON loaded under each load-flag combination in use.
#include <stdint.h>
#include <string.h>

#include <string>

#include "log.h"
#include "string-util.h"
#include "user-record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 16384)
                return 0;
        log_set_max_level(LOG_CRIT);
        const std::string text(reinterpret_cast<const char *>(data),
                               strnlen(reinterpret_cast<const char *>(data), size));
        OwnedJsonVariant v;
        if (vx_json_parse(text.c_str(), 0, v.put(), nullptr, nullptr) < 0)
                return 0;

        static constexpr UserRecordLoadFlags rows[] = {0x1f8080, 0x2e430080, 0x20160080, 0x201f0080};
        for (UserRecordLoadFlags flags : rows) {
                OwnedUserRecord u{user_record_new()};
                assert_se(u);
                if (user_record_load(u.get(), v.get(), flags) < 0)
                        continue;
                // What loaded holds only allowed sections, and loads again from its own JSON.
                uint32_t allowed = ((flags >> 7) | (flags >> 14)) & _USER_RECORD_MASK_MAX;
                assert_se((u->mask & ~allowed) == 0);
                OwnedUserRecord c;
                assert_se(user_record_clone(u.get(), flags, c.put()) == 0);
                assert_se(c->mask == u->mask);
                assert_se(streq_ptr(c->user_name, u->user_name));
        }
        return 0;
}
