// Group records: their fields, loading under the section masks shared with user records, matching.
#include "group-record.h"

#include <stddef.h>
#include <stdlib.h>

#include <iterator>
#include <type_traits>

#include "alloc-util.h"
#include "json-util.h"
#include "string-util.h"
#include "strv.h"
#include "uid-classification.h"
#include "user-record-internal.h"
#include "user-util.h"

static_assert(std::is_standard_layout_v<GroupRecord>);

namespace {

#define GR(member) offsetof(GroupRecord, member)
constexpr int64_t ANY = _VX_JSON_VARIANT_TYPE_INVALID;
constexpr int64_t STRING = VX_JSON_VARIANT_STRING, ARRAY = VX_JSON_VARIANT_ARRAY, OBJECT = VX_JSON_VARIANT_OBJECT,
                  UNSIGNED = VX_JSON_VARIANT_UNSIGNED;

int oom(vx_json_dispatch_flags flags) {
        return log_oom_internal(json_dispatch_level(flags), PROJECT_FILE, __LINE__, __func__);
}

vx_json_dispatch_flags dispatch_flags(UserRecordLoadFlags flags) {
        return ((flags & USER_RECORD_LOG) ? VX_JSON_LOG : 0) |
               ((flags & USER_RECORD_PERMISSIVE) ? VX_JSON_PERMISSIVE : 0);
}

constexpr vx_json_dispatch_field privileged_fields[] = {
        {"hashedPassword", ANY, vx_json_dispatch_strv, GR(hashed_password), VX_JSON_STRICT},
        {},
};

int dispatch_privileged(const char *, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        vx_json_variant_sensitive(v);
        return vx_json_dispatch(v, privileged_fields, flags, userdata);
}

constexpr vx_json_dispatch_field regular_fields[] = {
        {"groupName", STRING, json_dispatch_user_group_name, GR(group_name), VX_JSON_RELAX},
        {"realm", STRING, json_dispatch_realm, GR(realm), 0},
        {"uuid", STRING, vx_json_dispatch_id128, GR(uuid), 0},
        {"description", STRING, json_dispatch_gecos, GR(description), 0},
        {"disposition", STRING, json_dispatch_user_disposition, GR(disposition), 0},
        {"service", STRING, vx_json_dispatch_string, GR(service), VX_JSON_STRICT},
        {"lastChangeUSec", ANY, vx_json_dispatch_uint64, GR(last_change_usec), 0},
        {"gid", UNSIGNED, vx_json_dispatch_uid_gid, GR(gid), 0},
        {"members", ARRAY, json_dispatch_user_group_list, GR(members), VX_JSON_RELAX},
        {"administrators", ARRAY, json_dispatch_user_group_list, GR(administrators), VX_JSON_RELAX},
        {"privileged", OBJECT, dispatch_privileged, 0, 0},
        {"secret", OBJECT, vx_json_dispatch_unsupported, 0, 0},
        {"perMachine", ARRAY, nullptr, 0, 0},
        {"binding", OBJECT, nullptr, 0, 0},
        {"status", OBJECT, nullptr, 0, 0},
        {"signature", ARRAY, nullptr, 0, 0},
        {},
};

constexpr vx_json_dispatch_field per_machine_fields[] = {
        {"matchMachineId", ANY, nullptr, 0, 0},
        {"matchNotMachineId", ANY, nullptr, 0, 0},
        {"matchHostname", ANY, nullptr, 0, 0},
        {"matchNotHostname", ANY, nullptr, 0, 0},
        {"gid", UNSIGNED, vx_json_dispatch_uid_gid, GR(gid), 0},
        {"members", ARRAY, json_dispatch_user_group_list, GR(members), VX_JSON_RELAX},
        {"administrators", ARRAY, json_dispatch_user_group_list, GR(administrators), VX_JSON_RELAX},
        {},
};

constexpr vx_json_dispatch_field binding_fields[] = {
        {"gid", UNSIGNED, vx_json_dispatch_uid_gid, GR(gid), 0},
        {},
};

constexpr vx_json_dispatch_field status_fields[] = {
        {"service", STRING, vx_json_dispatch_string, GR(service), VX_JSON_STRICT},
        {},
};

int dispatch_this_machine(GroupRecord *h, const char *key, const vx_json_dispatch_field *table,
                          vx_json_dispatch_flags flags) {
        vx_json_variant *section = vx_json_variant_by_key(h->json, key);
        if (!section)
                return 0;
        if (!vx_json_variant_is_object(section))
                return json_log(section, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an object.", key);
        vx_id128_t mid;
        if (int r = vx_id128_get_machine(&mid); r < 0)
                return json_log(section, flags, r, "Failed to determine machine ID: %m");
        char s[VX_ID128_STRING_MAX];
        vx_json_variant *entry = vx_json_variant_by_key(section, vx_id128_to_string(mid, s));
        if (!entry)
                return 0;
        return vx_json_dispatch(entry, table, flags, h);
}

} // namespace

GroupRecord *group_record_new(void) {
        GroupRecord *h = static_cast<GroupRecord *>(calloc(1, sizeof(GroupRecord)));
        if (!h)
                return nullptr;
        h->n_ref = 1;
        h->disposition = _USER_DISPOSITION_INVALID;
        h->last_change_usec = UINT64_MAX;
        h->gid = GID_INVALID;
        return h;
}

GroupRecord *group_record_ref(GroupRecord *h) {
        if (!h)
                return nullptr;
        assert_se(h->n_ref > 0);
        h->n_ref++;
        return h;
}

GroupRecord *group_record_unref(GroupRecord *h) {
        if (!h)
                return nullptr;
        assert_se(h->n_ref > 0);
        if (--h->n_ref > 0)
                return nullptr;
        free(h->group_name);
        free(h->realm);
        free(h->group_name_and_realm_auto);
        free(h->description);
        free(h->service);
        strv_free(h->members);
        strv_free(h->administrators);
        strv_free_erase(h->hashed_password);
        vx_json_variant_unref(h->json);
        free(h);
        return nullptr;
}

void group_record_unrefp(GroupRecord **h) {
        if (h)
                *h = group_record_unref(*h);
}

int group_record_load(GroupRecord *h, vx_json_variant *v, UserRecordLoadFlags load_flags) {
        assert_return(h, -EINVAL);
        assert_se(!h->json);
        vx_json_dispatch_flags flags = dispatch_flags(load_flags);

        if (load_flags & USER_RECORD_REQUIRE(USER_RECORD_SECRET | USER_RECORD_PRIVILEGED))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL),
                                "Secret and privileged section currently not available for groups, refusing.");
        if (int r = user_group_record_mangle(v, load_flags, &h->json, &h->mask); r < 0)
                return r;
        if (int r = vx_json_dispatch(h->json, regular_fields, flags | VX_JSON_ALLOW_EXTENSIONS, h); r < 0)
                return r;
        if (int r = per_machine_dispatch(h->json, per_machine_fields, flags, h); r < 0)
                return r;
        if (int r = dispatch_this_machine(h, "binding", binding_fields, flags); r < 0)
                return r;
        if (int r = dispatch_this_machine(h, "status", status_fields, flags); r < 0)
                return r;
        if (!(h->mask & USER_RECORD_REGULAR))
                return 0;
        if (!h->group_name)
                return json_log(h->json, flags, SYNTHETIC_ERRNO(EINVAL), "Group name field missing, refusing.");
        if (h->realm && !h->group_name_and_realm_auto &&
            !(h->group_name_and_realm_auto = strjoin(h->group_name, "@", h->realm)))
                return oom(flags);
        return 0;
}

int group_record_build(GroupRecord **ret, ...) {
        assert_return(ret, -EINVAL);
        OwnedJsonVariant v;
        va_list ap;
        va_start(ap, ret);
        int r = vx_json_buildv(v.put(), ap);
        va_end(ap);
        if (r < 0)
                return r;
        return record_new_loaded<OwnedGroupRecord, group_record_new, group_record_load>(
                v.get(), USER_RECORD_REQUIRE(USER_RECORD_REGULAR) | USER_RECORD_ALLOW(_USER_RECORD_MASK_MAX), ret);
}

int group_record_clone(GroupRecord *h, UserRecordLoadFlags flags, GroupRecord **ret) {
        assert_return(h, -EINVAL);
        assert_return(ret, -EINVAL);
        return record_new_loaded<OwnedGroupRecord, group_record_new, group_record_load>(h->json, flags, ret);
}

const char *group_record_group_name_and_realm(GroupRecord *h) {
        assert_se(h);
        return h->group_name_and_realm_auto ?: h->group_name;
}

bool group_record_matches_group_name(const GroupRecord *g, const char *name) {
        assert_se(g);
        assert_se(name);
        return streq_ptr(g->group_name, name) || streq_ptr(g->group_name_and_realm_auto, name);
}

UserDisposition group_record_disposition(GroupRecord *h) {
        assert_se(h);
        if (h->disposition >= 0)
                return h->disposition;
        if (!gid_is_valid(h->gid))
                return _USER_DISPOSITION_INVALID;
        if (h->gid == 0 || h->gid == GID_NOBODY)
                return USER_INTRINSIC;
        if (gid_is_system(h->gid))
                return USER_SYSTEM;
        if (h->gid >= 0xEF00 && h->gid <= 0xFFEF)
                return USER_DYNAMIC;
        if (h->gid >= 0x80000 && h->gid <= 0x6FFFFFFF)
                return USER_CONTAINER;
        if (h->gid >= 0x7FFE0000 && h->gid <= 0x7FFEFFFF)
                return USER_FOREIGN;
        if (h->gid > 0x7FFFFFFF)
                return USER_RESERVED;
        return USER_REGULAR;
}

bool group_record_match(GroupRecord *h, const UserDBMatch *match) {
        assert_se(h);
        if (!match)
                return true;
        // The UUID is compared as for users: a UUID lookup must not return another group.
        if (!userdb_match_identity(match, h->gid, group_record_disposition(h), h->uuid))
                return false;
        if (strv_isempty(match->fuzzy_names))
                return true;
        const char *names[] = {h->group_name, group_record_group_name_and_realm(h), h->description};
        return user_name_fuzzy_match(names, std::size(names), match->fuzzy_names);
}
