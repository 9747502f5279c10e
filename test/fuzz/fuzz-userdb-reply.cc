// Fuzz target for the user database's reply handler: a sequence of replies, each a JSON object with
// the optional keys "error" (the error name), "continues" and "parameters", fed to an iterator of
// each kind as if one connection had received them.
#include <stdint.h>
#include <string.h>

#include <string>

#include "log.h"
#include "userdb.h"

namespace {

void feed(LookupWhat what, vx_json_variant *replies) {
        OwnedUserDBIterator it{userdb_iterator_new(what, 0)};
        assert_se(it);
        for (size_t i = 0; i < vx_json_variant_elements(replies); i++) {
                vx_json_variant *r = vx_json_variant_by_index(replies, i);
                vx_json_variant *e = vx_json_variant_by_key(r, "error");
                vx_json_variant *c = vx_json_variant_by_key(r, "continues");
                vx_varlink_reply_flags flags =
                        vx_json_variant_is_boolean(c) && vx_json_variant_boolean(c) ? VX_VARLINK_REPLY_CONTINUES : 0;
                const char *error_id = vx_json_variant_is_string(e) ? vx_json_variant_string(e) : nullptr;
                if (error_id)
                        flags |= VX_VARLINK_REPLY_ERROR;
                assert_se(userdb_on_query_reply(nullptr, vx_json_variant_by_key(r, "parameters"), error_id, flags,
                                                it.get()) == 0);
                // Whatever was stored is handed out before the next reply comes.
                UserRecord *u = nullptr;
                GroupRecord *g = nullptr;
                char *un = nullptr, *gn = nullptr;
                int k = userdb_process(it.get(), &u, &g, &un, &gn);
                assert_se(k <= 0);
                if (k == 0)
                        assert_se((what == LOOKUP_USER && u) || (what == LOOKUP_GROUP && g) ||
                                  (what == LOOKUP_MEMBERSHIP && un && gn));
                user_record_unref(u);
                group_record_unref(g);
                free(un);
                free(gn);
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 16384)
                return 0;
        log_set_max_level(LOG_CRIT);
        const std::string text(reinterpret_cast<const char *>(data),
                               strnlen(reinterpret_cast<const char *>(data), size));
        OwnedJsonVariant v;
        if (vx_json_parse(text.c_str(), 0, v.put(), nullptr, nullptr) < 0 || !vx_json_variant_is_array(v.get()))
                return 0;
        for (LookupWhat what : {LOOKUP_USER, LOOKUP_GROUP, LOOKUP_MEMBERSHIP})
                feed(what, v.get());
        return 0;
}
