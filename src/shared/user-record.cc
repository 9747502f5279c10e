// User records: their life cycle, masking the sections and loading them in order.
#include "user-record.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <iterator>

#include "alloc-util.h"
#include "hostname-util.h"
#include "json-util.h"
#include "memory-util.h"
#include "path-util.h"
#include "string-util.h"
#include "strv.h"
#include "uid-classification.h"
#include "unit-name.h"
#include "user-record-internal.h"
#include "user-util.h"

using namespace user_record_tables;

namespace {

int oom(vx_json_dispatch_flags flags) {
        return log_oom_internal(json_dispatch_level(flags), PROJECT_FILE, __LINE__, __func__);
}

vx_json_dispatch_flags dispatch_flags(UserRecordLoadFlags flags) {
        return ((flags & USER_RECORD_LOG) ? VX_JSON_LOG : 0) |
               ((flags & USER_RECORD_PERMISSIVE) ? VX_JSON_PERMISSIVE : 0);
}

// In the order the masking walks them.
struct Section {
        UserRecordMask bit;
        const char *key;
};
constexpr Section special_sections[] = {
        {USER_RECORD_PRIVILEGED, "privileged"},  {USER_RECORD_SECRET, "secret"}, {USER_RECORD_BINDING, "binding"},
        {USER_RECORD_PER_MACHINE, "perMachine"}, {USER_RECORD_STATUS, "status"}, {USER_RECORD_SIGNATURE, "signature"},
};

int dispatch_per_machine(UserRecord *h, vx_json_variant *v, vx_json_dispatch_flags flags) {
        vx_json_variant *list = vx_json_variant_by_key(v, "perMachine");
        if (!list)
                return 0;
        if (!vx_json_variant_is_array(list))
                return json_log(list, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an array.", "perMachine");
        for (size_t i = 0, n = vx_json_variant_elements(list); i < n; i++) {
                vx_json_variant *e = vx_json_variant_by_index(list, i);
                if (!vx_json_variant_is_object(e))
                        return json_log(e, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "JSON field '%s' is not an array of objects.", "perMachine");
                int r = per_machine_match(e, flags);
                if (r < 0)
                        return r;
                if (r == 0)
                        continue;
                if (r = vx_json_dispatch(e, per_machine, flags, h); r < 0)
                        return r;
        }
        return 0;
}

// The object of a machine-keyed section ("binding", "status") that belongs to this machine.
int dispatch_this_machine(UserRecord *h, vx_json_variant *v, const char *key, const vx_json_dispatch_field *table,
                          vx_json_dispatch_flags flags) {
        vx_json_variant *section = vx_json_variant_by_key(v, key);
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

int augment(UserRecord *h, vx_json_dispatch_flags flags) {
        if (h->realm && !h->user_name_and_realm_auto &&
            !(h->user_name_and_realm_auto = strjoin(h->user_name, "@", h->realm)))
                return oom(flags);
        if (user_record_disposition(h) != USER_REGULAR)
                return 0;
        if (!h->home_directory && !h->home_directory_auto &&
            !(h->home_directory_auto = path_join(get_home_root(), h->user_name)))
                return oom(flags);
        if (!h->image_path && !h->image_path_auto) {
                const char *name = h->user_name_and_realm_auto ?: h->user_name;
                int r = user_record_build_image_path(user_record_storage(h), name, &h->image_path_auto);
                if (r == -ENOMEM)
                        return oom(flags);
                if (r < 0)
                        return json_log(h->json, flags, r, "Failed to determine default image path: %m");
        }
        return 0;
}

} // namespace

UserRecord *user_record_new(void) {
        UserRecord *h = static_cast<UserRecord *>(calloc(1, sizeof(UserRecord)));
        if (!h)
                return nullptr;
        h->n_ref = 1;
        h->disposition = _USER_DISPOSITION_INVALID;
        h->storage = _USER_STORAGE_INVALID;
        h->auto_resize_mode = _AUTO_RESIZE_MODE_INVALID;
        h->umask = h->access_mode = static_cast<mode_t>(-1);
        h->nice_level = INT_MAX;
        h->uid = static_cast<uid_t>(-1);
        h->gid = static_cast<gid_t>(-1);
        for (uint64_t *u : {&h->last_change_usec,
                            &h->last_password_change_usec,
                            &h->not_before_usec,
                            &h->not_after_usec,
                            &h->disk_size,
                            &h->disk_size_relative,
                            &h->rebalance_weight,
                            &h->tasks_max,
                            &h->memory_high,
                            &h->memory_max,
                            &h->cpu_weight,
                            &h->io_weight,
                            &h->luks_volume_key_size,
                            &h->luks_pbkdf_force_iterations,
                            &h->luks_pbkdf_time_cost_usec,
                            &h->luks_pbkdf_memory_cost,
                            &h->luks_pbkdf_parallel_threads,
                            &h->luks_sector_size,
                            &h->disk_usage,
                            &h->disk_free,
                            &h->disk_ceiling,
                            &h->disk_floor,
                            &h->good_authentication_counter,
                            &h->bad_authentication_counter,
                            &h->last_good_authentication_usec,
                            &h->last_bad_authentication_usec,
                            &h->ratelimit_begin_usec,
                            &h->ratelimit_count,
                            &h->ratelimit_interval_usec,
                            &h->ratelimit_burst,
                            &h->stop_delay_usec,
                            &h->password_change_min_usec,
                            &h->password_change_max_usec,
                            &h->password_change_warn_usec,
                            &h->password_change_inactive_usec})
                *u = UINT64_MAX;
        for (int *t : {&h->locked, &h->luks_discard, &h->luks_offline_discard, &h->signed_locally, &h->removable,
                       &h->enforce_password_policy, &h->auto_login, &h->drop_caches, &h->kill_processes,
                       &h->password_change_now, &h->pkcs11_protected_authentication_path_permitted,
                       &h->fido2_user_presence_permitted, &h->fido2_user_verification_permitted})
                *t = -1;
        h->tmp_limit = h->dev_shm_limit = TmpfsLimit{UINT64_MAX, UINT32_MAX, false};
        h->nosuid = h->nodev = true;
        return h;
}

UserRecord *user_record_ref(UserRecord *h) {
        if (!h)
                return nullptr;
        unsigned *q = &h->n_ref;
        assert_se(*q < UINT_MAX);
        (*q)++;
        return h;
}

UserRecord *user_record_unref(UserRecord *p) {
        if (!p)
                return nullptr;
        assert_se(p->n_ref > 0);
        if (--p->n_ref > 0)
                return nullptr;

        for (char *s : {p->user_name,
                        p->realm,
                        p->user_name_and_realm_auto,
                        p->real_name,
                        p->email_address,
                        p->icon_name,
                        p->location,
                        p->blob_directory,
                        p->shell,
                        p->time_zone,
                        p->preferred_language,
                        p->skeleton_directory,
                        p->cifs_domain,
                        p->cifs_user_name,
                        p->cifs_service,
                        p->cifs_extra_mount_options,
                        p->image_path,
                        p->image_path_auto,
                        p->home_directory,
                        p->home_directory_auto,
                        p->fallback_shell,
                        p->fallback_home_directory,
                        p->file_system_type,
                        p->luks_cipher,
                        p->luks_cipher_mode,
                        p->luks_pbkdf_hash_algorithm,
                        p->luks_pbkdf_type,
                        p->luks_extra_mount_options,
                        p->state,
                        p->service,
                        p->preferred_session_type,
                        p->preferred_session_launcher})
                free(s);
        for (char **l : {p->aliases, p->environment, p->additional_languages, p->member_of, p->pkcs11_token_uri,
                         p->recovery_key_type, p->capability_bounding_set, p->capability_ambient_set,
                         p->self_modifiable_fields, p->self_modifiable_blobs, p->self_modifiable_privileged})
                strv_free(l);
        erase_and_free(p->password_hint);
        for (char **l : {p->hashed_password, p->ssh_authorized_keys, p->password, p->token_pin})
                strv_free_erase(l);
        hashmap_free(p->blob_manifest);
        for (struct rlimit *rl : p->resource_limits)
                free(rl);
        for (size_t i = 0; i < p->n_pkcs11_encrypted_key; i++)
                pkcs11_encrypted_key_done(p->pkcs11_encrypted_key + i);
        free(p->pkcs11_encrypted_key);
        for (size_t i = 0; i < p->n_fido2_hmac_credential; i++)
                erase_and_free(p->fido2_hmac_credential[i].id);
        free(p->fido2_hmac_credential);
        for (size_t i = 0; i < p->n_fido2_hmac_salt; i++)
                fido2_hmac_salt_done(p->fido2_hmac_salt + i);
        free(p->fido2_hmac_salt);
        for (size_t i = 0; i < p->n_recovery_key; i++)
                recovery_key_done(p->recovery_key + i);
        free(p->recovery_key);
        vx_json_variant_unref(p->json);
        free(p);
        return nullptr;
}

void user_record_unrefp(UserRecord **h) {
        if (h)
                *h = user_record_unref(*h);
}

int user_group_record_mangle(vx_json_variant *v, UserRecordLoadFlags load_flags, vx_json_variant **ret_variant,
                             UserRecordMask *ret_mask) {
        assert_return(v, -EINVAL);
        assert_return(ret_variant, -EINVAL);
        int level = json_dispatch_level(dispatch_flags(load_flags));
        uint32_t require = (load_flags >> 7) & _USER_RECORD_MASK_MAX,
                 allow = (load_flags >> 14) & _USER_RECORD_MASK_MAX, strip = (load_flags >> 21) & _USER_RECORD_MASK_MAX,
                 allowed = require | allow;

        if (!vx_json_variant_is_object(v))
                return json_log_full(v, level, SYNTHETIC_ERRNO(EBADMSG), "Record is not a JSON object, refusing.");
        if (allowed == 0)
                return json_log_full(v, level, SYNTHETIC_ERRNO(EINVAL), "Nothing allowed in record, refusing.");
        if (strip == _USER_RECORD_MASK_MAX)
                return json_log_full(v, level, SYNTHETIC_ERRNO(EINVAL), "Stripping everything from record, refusing.");

        OwnedJsonVariant w;
        std::array<vx_json_variant *, 2 * std::size(special_sections)> kept{};
        size_t n_kept = 0;
        uint32_t found = 0;
        for (const Section &s : special_sections) {
                if (strip & s.bit) {
                        if (!w)
                                w.reset(vx_json_variant_ref(v));
                        char *keys[] = {const_cast<char *>(s.key), nullptr};
                        if (int r = vx_json_variant_filter(inout(w), keys); r < 0)
                                return json_log_full(v, level, r, "Failed to remove field from variant: %m");
                        continue;
                }
                vx_json_variant *key = nullptr, *value = vx_json_variant_by_key_full(v, s.key, &key);
                if (value) {
                        if (!(allowed & s.bit))
                                return json_log_full(v, level, SYNTHETIC_ERRNO(EBADMSG),
                                                     "Record contains '%s' field, which is not allowed.", s.key);
                        if (strip & USER_RECORD_REGULAR) {
                                kept[n_kept++] = key;
                                kept[n_kept++] = value;
                        }
                        found |= s.bit;
                } else if (require & s.bit)
                        return json_log_full(v, level, SYNTHETIC_ERRNO(EBADMSG),
                                             "Record lacks '%s' field, which is required.", s.key);
        }

        if (strip & USER_RECORD_REGULAR) {
                if (int r = vx_json_variant_new_object(w.put(), kept.data(), n_kept); r < 0)
                        return json_log_full(v, level, r, "Failed to allocate new object: %m");
        } else
                for (size_t i = 0, n = vx_json_variant_elements(v); i + 1 < n; i += 2) {
                        const char *key = vx_json_variant_string(vx_json_variant_by_index(v, i));
                        if (is_section_key(key))
                                continue;
                        if (!(allowed & USER_RECORD_REGULAR))
                                return json_log_full(v, level, SYNTHETIC_ERRNO(EBADMSG),
                                                     "Record contains '%s' field, which is not allowed.", key);
                        found |= USER_RECORD_REGULAR;
                        break;
                }

        if ((require & USER_RECORD_REGULAR) && !(found & USER_RECORD_REGULAR))
                return json_log_full(v, level, SYNTHETIC_ERRNO(EBADMSG),
                                     "Record lacks basic identity fields, which are required.");
        if (found == 0 && !(load_flags & USER_RECORD_EMPTY_OK))
                return json_log_full(v, level, SYNTHETIC_ERRNO(EBADMSG), "Record is empty.");

        *ret_variant = w ? w.release() : vx_json_variant_ref(v);
        if (ret_mask)
                *ret_mask = static_cast<UserRecordMask>(found);
        return 0;
}

int user_record_load(UserRecord *h, vx_json_variant *v, UserRecordLoadFlags load_flags) {
        assert_return(h, -EINVAL);
        assert_se(!h->json);
        assert_se((load_flags & _USER_RECORD_MASK_MAX) == 0);
        vx_json_dispatch_flags flags = dispatch_flags(load_flags);

        if (int r = user_group_record_mangle(v, load_flags, &h->json, &h->mask); r < 0)
                return r;
        if (int r = vx_json_dispatch(h->json, regular, flags | VX_JSON_ALLOW_EXTENSIONS, h); r < 0)
                return r;
        if (int r = dispatch_per_machine(h, h->json, flags); r < 0)
                return r;
        if (int r = dispatch_this_machine(h, h->json, "binding", binding, flags); r < 0)
                return r;
        if (int r = dispatch_this_machine(h, h->json, "status", status, flags); r < 0)
                return r;
        if (!(h->mask & USER_RECORD_REGULAR))
                return 0;
        if (!h->user_name)
                return json_log(h->json, flags, SYNTHETIC_ERRNO(EINVAL), "User name field missing, refusing.");
        return augment(h, flags);
}

int user_record_build(UserRecord **ret, ...) {
        assert_return(ret, -EINVAL);
        OwnedJsonVariant v;
        va_list ap;
        va_start(ap, ret);
        int r = vx_json_buildv(v.put(), ap);
        va_end(ap);
        if (r < 0)
                return r;
        OwnedUserRecord u{user_record_new()};
        if (!u)
                return -ENOMEM;
        if (r = user_record_load(u.get(), v.get(),
                                 USER_RECORD_REQUIRE(USER_RECORD_REGULAR) | USER_RECORD_ALLOW(_USER_RECORD_MASK_MAX));
            r < 0)
                return r;
        *ret = u.release();
        return 0;
}

int user_record_clone(UserRecord *h, UserRecordLoadFlags flags, UserRecord **ret) {
        assert_return(h, -EINVAL);
        assert_return(ret, -EINVAL);
        OwnedUserRecord c{user_record_new()};
        if (!c)
                return -ENOMEM;
        if (int r = user_record_load(c.get(), h->json, flags); r < 0)
                return r;
        *ret = c.release();
        return 0;
}

int per_machine_id_match(vx_json_variant *ids, vx_json_dispatch_flags flags) {
        vx_id128_t mid;
        if (int r = vx_id128_get_machine(&mid); r < 0)
                return json_log(ids, flags, r, "Failed to acquire machine ID: %m");

        auto one = [&](vx_json_variant *e) {
                vx_id128_t id;
                const char *s = vx_json_variant_string(e);
                if (int r = vx_id128_from_string(s, &id); r < 0) {
                        json_log(e, flags, r, "%s is not a valid machine ID, ignoring: %m", s);
                        return false;
                }
                return vx_id128_equal(id, mid);
        };
        if (vx_json_variant_is_string(ids))
                return one(ids);
        if (!vx_json_variant_is_array(ids)) {
                json_log(ids, flags, SYNTHETIC_ERRNO(EINVAL),
                         "Machine ID is not a string or array of strings, ignoring: %m");
                return 0;
        }
        for (size_t i = 0, n = vx_json_variant_elements(ids); i < n; i++) {
                vx_json_variant *e = vx_json_variant_by_index(ids, i);
                if (!vx_json_variant_is_string(e)) {
                        json_log(e, flags, SYNTHETIC_ERRNO(EINVAL), "Machine ID is not a string, ignoring: %m");
                        continue;
                }
                if (one(e))
                        return 1;
        }
        return 0;
}

int per_machine_hostname_match(vx_json_variant *hns, vx_json_dispatch_flags flags) {
        OwnedStr hn;
        int r = gethostname_full(GetHostnameFlags(0), hn.put());
        if (r == -ENXIO) {
                json_log(hns, flags, r, "No hostname set, not matching perMachine hostname record: %m");
                return 0;
        }
        if (r < 0)
                return json_log(hns, flags, r, "Failed to acquire hostname: %m");

        if (vx_json_variant_is_string(hns))
                return streq(vx_json_variant_string(hns), hn.get());
        if (!vx_json_variant_is_array(hns)) {
                json_log(hns, flags, SYNTHETIC_ERRNO(EINVAL),
                         "Hostname is not a string or array of strings, ignoring: %m");
                return 0;
        }
        for (size_t i = 0, n = vx_json_variant_elements(hns); i < n; i++) {
                vx_json_variant *e = vx_json_variant_by_index(hns, i);
                if (!vx_json_variant_is_string(e)) {
                        json_log(e, flags, SYNTHETIC_ERRNO(EINVAL), "Hostname is not a string, ignoring: %m");
                        continue;
                }
                if (streq(vx_json_variant_string(e), hn.get()))
                        return 1;
        }
        return 0;
}

int per_machine_match(vx_json_variant *entry, vx_json_dispatch_flags flags) {
        assert_se(vx_json_variant_is_object(entry));
        struct Test {
                const char *key;
                int (*match)(vx_json_variant *, vx_json_dispatch_flags);
                bool negate;
        };
        static constexpr Test tests[] = {
                {"matchMachineId", per_machine_id_match, false},
                {"matchNotMachineId", per_machine_id_match, true},
                {"matchHostname", per_machine_hostname_match, false},
                {"matchNotHostname", per_machine_hostname_match, true},
        };
        for (const Test &t : tests) {
                vx_json_variant *m = vx_json_variant_by_key(entry, t.key);
                if (!m)
                        continue;
                int r = t.match(m, flags);
                if (r < 0)
                        return r;
                if ((r > 0) != t.negate)
                        return 1;
        }
        return 0;
}

int user_record_build_image_path(UserStorage storage, const char *user_name_and_realm, char **ret) {
        assert_se(storage >= 0);
        assert_se(user_name_and_realm);
        assert_return(ret, -EINVAL);
        const char *suffix;
        switch (storage) {
        case USER_LUKS:
                suffix = ".home";
                break;
        case USER_DIRECTORY:
        case USER_SUBVOLUME:
        case USER_FSCRYPT:
                suffix = ".homedir";
                break;
        default:
                *ret = nullptr;
                return 0;
        }
        char *p = strjoin(get_home_root(), "/", user_name_and_realm, suffix);
        if (!p)
                return -ENOMEM;
        *ret = path_simplify_full(p, PathSimplifyFlags(0));
        return 1;
}

UserStorage user_record_storage(UserRecord *h) {
        assert_se(h);
        return h->storage >= 0 ? h->storage : USER_CLASSIC;
}

bool user_record_is_root(const UserRecord *h) {
        assert_se(h);
        return h->uid == 0 || streq_ptr(h->user_name, "root");
}

bool user_record_is_nobody(const UserRecord *h) {
        assert_se(h);
        return h->uid == UID_NOBODY || streq_ptr(h->user_name, NOBODY_USER_NAME);
}

UserDisposition user_record_disposition(UserRecord *h) {
        assert_se(h);
        if (h->disposition >= 0)
                return h->disposition;
        if (!uid_is_valid(h->uid))
                return _USER_DISPOSITION_INVALID;
        if (user_record_is_root(h) || user_record_is_nobody(h))
                return USER_INTRINSIC;
        if (uid_is_system(h->uid))
                return USER_SYSTEM;
        if (h->uid >= 0xEF00 && h->uid <= 0xFFEF)
                return USER_DYNAMIC;
        if (h->uid >= 0x80000 && h->uid <= 0x6FFFFFFF)
                return USER_CONTAINER;
        if (h->uid >= 0x7FFE0000 && h->uid <= 0x7FFEFFFF)
                return USER_FOREIGN;
        if (h->uid > 0x7FFFFFFF)
                return USER_RESERVED;
        return USER_REGULAR;
}
