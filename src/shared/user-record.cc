// User records: their life cycle, masking the sections and loading them in order.
#include "user-record.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <sys/mount.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "alloc-util.h"
#include "cap-list.h"
#include "fs-util.h"
#include "hostname-util.h"
#include "json-util.h"
#include "memory-util.h"
#include "path-util.h"
#include "string-util.h"
#include "strv.h"
#include "time-util.h"
#include "uid-classification.h"
#include "unit-name.h"
#include "user-record-internal.h"
#include "user-util.h"

using namespace user_record_tables;

namespace {

// Logs the failure at the level that the dispatch flags imply and hands back the result, so
// callers in the loading code can return it directly.
int oom(vx_json_dispatch_flags flags) {
        return log_oom_internal(json_dispatch_level(flags), PROJECT_FILE, __LINE__, __func__);
}

// Translates the two load flags that the JSON dispatcher has counterparts for. The masks packed
// into the same word are left to user_group_record_mangle, and the result serves both for
// dispatching and for choosing the log level.
vx_json_dispatch_flags dispatch_flags(UserRecordLoadFlags flags) {
        return ((flags & USER_RECORD_LOG) ? VX_JSON_LOG : 0) |
               ((flags & USER_RECORD_PERMISSIVE) ? VX_JSON_PERMISSIVE : 0);
}

// In the order the masking walks them.
struct Section {
        // The bit is tested against the require, allow and strip masks, and it is also what ends
        // up in UserRecord.mask when the key is present.
        UserRecordMask bit;
        const char *key;
};
// The length of this table sizes the kept array in user_group_record_mangle, two slots per
// section, so a new entry here needs no change there. Regular fields have no entry, as they are
// the keys outside these sections.
constexpr Section special_sections[] = {
        {USER_RECORD_PRIVILEGED, "privileged"},  {USER_RECORD_SECRET, "secret"}, {USER_RECORD_BINDING, "binding"},
        {USER_RECORD_PER_MACHINE, "perMachine"}, {USER_RECORD_STATUS, "status"}, {USER_RECORD_SIGNATURE, "signature"},
};

// The object of a machine-keyed section ("binding", "status") that belongs to this machine.
int dispatch_this_machine(UserRecord *h, vx_json_variant *v, const char *key, const vx_json_dispatch_field *table,
                          vx_json_dispatch_flags flags) {
        // A missing section, or one without an entry for this machine, is no error: the record
        // keeps what the earlier passes set.
        vx_json_variant *section = vx_json_variant_by_key(v, key);
        if (!section)
                return 0;
        if (!vx_json_variant_is_object(section))
                return json_log(section, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an object.", key);
        vx_id128_t mid;
        if (int r = vx_id128_get_machine(&mid); r < 0)
                return json_log(section, flags, r, "Failed to determine machine ID: %m");
        // The section maps machine IDs in string form to objects, so the local ID is formatted
        // first and then used as the key. Entries of other machines are not looked at or
        // validated.
        char s[VX_ID128_STRING_MAX];
        vx_json_variant *entry = vx_json_variant_by_key(section, vx_id128_to_string(mid, s));
        if (!entry)
                return 0;
        return vx_json_dispatch(entry, table, flags, h);
}

// Fills in the derived *_auto strings once everything is dispatched. The explicit fields stay as
// they are, so a reader can still tell a configured path from a derived one. It relies on
// user_name being set, which user_record_load checks just before the call. For the name "web" and
// realm "lab" the first string is "web@lab".
int augment(UserRecord *h, vx_json_dispatch_flags flags) {
        if (h->realm && !h->user_name_and_realm_auto &&
            !(h->user_name_and_realm_auto = strjoin(h->user_name, "@", h->realm)))
                return oom(flags);
        // The disposition comes from the explicit field or else from the UID, so a record with
        // neither is not regular and gets no derived paths. The getters then fall back to "/root",
        // "/" or NULL.
        if (user_record_disposition(h) != USER_REGULAR)
                return 0;
        if (!h->home_directory && !h->home_directory_auto &&
            !(h->home_directory_auto = path_join(get_home_root(), h->user_name)))
                return oom(flags);
        if (!h->image_path && !h->image_path_auto) {
                const char *name = h->user_name_and_realm_auto ?: h->user_name;
                // For classic storage, which is also what an unset storage counts as, this returns
                // 0 and leaves the pointer NULL. user_record_image_path then answers with the home
                // directory.
                int r = user_record_build_image_path(user_record_storage(h), name, &h->image_path_auto);
                if (r == -ENOMEM)
                        return oom(flags);
                if (r < 0)
                        return json_log(h->json, flags, r, "Failed to determine default image path: %m");
        }
        return 0;
}

} // namespace

// Creates an empty record with one reference. calloc makes the pointers and counters zero, and the
// fields for which zero would be a real setting then get a marker for "unset". A new field whose
// zero has a meaning must be added to these assignments, or its getter will take zero as
// configured.
UserRecord *user_record_new(void) {
        UserRecord *h = static_cast<UserRecord *>(calloc(1, sizeof(UserRecord)));
        if (!h)
                return nullptr;
        h->n_ref = 1;
        // The getters test these enums with >= 0, so the invalid markers must be negative. A plain
        // zero would pass for an explicit choice.
        h->disposition = _USER_DISPOSITION_INVALID;
        h->storage = _USER_STORAGE_INVALID;
        h->auto_resize_mode = _AUTO_RESIZE_MODE_INVALID;
        h->umask = h->access_mode = static_cast<mode_t>(-1);
        // Zero and small negative numbers are real nice levels, so the marker has to lie outside
        // their range.
        h->nice_level = INT_MAX;
        h->uid = static_cast<uid_t>(-1);
        h->gid = static_cast<gid_t>(-1);
        // UINT64_MAX means "not set" for each of these. Zero would not do: with not_after_usec at
        // 0, user_record_test_blocked would find the current time past the limit and report
        // -EL3HLT for a record that sets no limit.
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
        // Three-state switches: negative is unset, 0 is no, positive is yes. Getters such as
        // user_record_luks_discard compute a default only for the negative state, so a zero here
        // would suppress it.
        for (int *t : {&h->locked, &h->luks_discard, &h->luks_offline_discard, &h->signed_locally, &h->removable,
                       &h->enforce_password_policy, &h->auto_login, &h->drop_caches, &h->kill_processes,
                       &h->password_change_now, &h->pkcs11_protected_authentication_path_permitted,
                       &h->fido2_user_presence_permitted, &h->fido2_user_verification_permitted})
                *t = -1;
        // With is_set false the scale stored here is ignored, and tmpfs_limit_scale picks one by
        // disposition instead.
        h->tmp_limit = h->dev_shm_limit = TmpfsLimit{UINT64_MAX, UINT32_MAX, false};
        // These two are on unless the record turns them off, whereas noexec stays off from the
        // zeroed allocation. An untouched record therefore mounts with MS_NOSUID and MS_NODEV.
        h->nosuid = h->nodev = true;
        return h;
}

// Returns the same pointer with one more reference, to be paired with a user_record_unref. NULL
// passes through.
UserRecord *user_record_ref(UserRecord *h) {
        if (!h)
                return nullptr;
        unsigned *q = &h->n_ref;
        // A wrapped counter would free the record while references are still held, so the process
        // aborts instead.
        assert_se(*q < UINT_MAX);
        (*q)++;
        return h;
}

// Drops one reference and destroys the record with the last one. The result is NULL in all cases,
// which lets a caller write p = user_record_unref(p) and keep no stale pointer. The counter is not
// atomic, so threads sharing a record need their own locking.
UserRecord *user_record_unref(UserRecord *p) {
        if (!p)
                return nullptr;
        assert_se(p->n_ref > 0);
        if (--p->n_ref > 0)
                return nullptr;

        // The record owns these strings, and unset ones are NULL, which free() accepts. A string
        // field added to the record has to be added here too, or it leaks.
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
        // Hints, password hashes, plain passwords and token PINs are wiped before their memory
        // goes back to the allocator, so that they do not linger in freed heap blocks. The SSH
        // keys go the same way.
        erase_and_free(p->password_hint);
        for (char **l : {p->hashed_password, p->ssh_authorized_keys, p->password, p->token_pin})
                strv_free_erase(l);
        hashmap_free(p->blob_manifest);
        for (struct rlimit *rl : p->resource_limits)
                free(rl);
        // For the counted arrays the elements own memory of their own, so each is released before
        // the array that holds it.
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

// Takes the address of the pointer, the form a scope-exit cleanup handler needs, and leaves NULL
// behind so that a second run does nothing.
void user_record_unrefp(UserRecord **h) {
        if (h)
                *h = user_record_unref(*h);
}

// Checks which sections a record has against the masks in load_flags and produces the variant to
// use, with the stripped sections removed. The input v is not modified. On success the caller owns
// one reference in *ret_variant, and *ret_mask, if wanted, holds the sections that remain. On
// failure neither output is written.
int user_group_record_mangle(vx_json_variant *v, UserRecordLoadFlags load_flags, vx_json_variant **ret_variant,
                             UserRecordMask *ret_mask) {
        assert_return(v, -EINVAL);
        assert_return(ret_variant, -EINVAL);
        int level = json_dispatch_level(dispatch_flags(load_flags));
        // Three section masks are packed into the flags, seven bits apart: required from bit 7,
        // allowed from bit 14, stripped from bit 21. Requiring a section implies allowing it,
        // hence the combined mask.
        uint32_t require = (load_flags >> 7) & _USER_RECORD_MASK_MAX,
                 allow = (load_flags >> 14) & _USER_RECORD_MASK_MAX, strip = (load_flags >> 21) & _USER_RECORD_MASK_MAX,
                 allowed = require | allow;

        if (!vx_json_variant_is_object(v))
                return json_log_full(v, level, SYNTHETIC_ERRNO(EBADMSG), "Record is not a JSON object, refusing.");
        // Both refusals catch flag combinations that could yield no record at all, before the
        // content is looked at.
        if (allowed == 0)
                return json_log_full(v, level, SYNTHETIC_ERRNO(EINVAL), "Nothing allowed in record, refusing.");
        if (strip == _USER_RECORD_MASK_MAX)
                return json_log_full(v, level, SYNTHETIC_ERRNO(EINVAL), "Stripping everything from record, refusing.");

        // Stays empty until something has to be removed. If nothing is stripped, the result is
        // simply another reference to v and no copy is made.
        OwnedJsonVariant w;
        // Key and value pairs of the sections that survive when the regular fields are stripped.
        // The pointers are borrowed from v, which the caller keeps alive during the call.
        std::array<vx_json_variant *, 2 * std::size(special_sections)> kept{};
        size_t n_kept = 0;
        uint32_t found = 0;
        for (const Section &s : special_sections) {
                // Stripping is decided first, so a section that is to be stripped is neither
                // refused as not allowed nor reported as missing, and it does not count as found.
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
                        // Without the regular fields it is simpler to build a new object from the
                        // surviving sections than to filter out keys whose names are not known in
                        // advance.
                        if (strip & USER_RECORD_REGULAR) {
                                kept[n_kept++] = key;
                                kept[n_kept++] = value;
                        }
                        found |= s.bit;
                } else if (require & s.bit)
                        return json_log_full(v, level, SYNTHETIC_ERRNO(EBADMSG),
                                             "Record lacks '%s' field, which is required.", s.key);
        }

        // The object is built from the collected pairs alone, which replaces whatever the
        // filtering above left in w. With no pair collected, found is still 0 and the emptiness
        // check below decides.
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

        // Comes after the scan because only the scan can tell whether regular fields exist. A
        // record holding nothing but "secret" fails here with -EBADMSG when regular fields are
        // required.
        if ((require & USER_RECORD_REGULAR) && !(found & USER_RECORD_REGULAR))
                return json_log_full(v, level, SYNTHETIC_ERRNO(EBADMSG),
                                     "Record lacks basic identity fields, which are required.");
        if (found == 0 && !(load_flags & USER_RECORD_EMPTY_OK))
                return json_log_full(v, level, SYNTHETIC_ERRNO(EBADMSG), "Record is empty.");

        *ret_variant = w ? w.release() : vx_json_variant_ref(v);
        // Sections that were stripped are missing from this mask, which is how
        // user_record_masked_equal can later tell whether a record still holds more than it wants
        // to compare.
        if (ret_mask)
                *ret_mask = static_cast<UserRecordMask>(found);
        return 0;
}

// Fills a fresh record from JSON. The passes run from general to specific and write into the same
// record, so a value in a matching perMachine entry replaces the regular one, and this machine's
// binding and status replace both. A failure can leave the record partly filled with json already
// set. It cannot be loaded again then, only released.
int user_record_load(UserRecord *h, vx_json_variant *v, UserRecordLoadFlags load_flags) {
        assert_return(h, -EINVAL);
        // Loading twice would leak the old variant and mix the fields of two records.
        assert_se(!h->json);
        // The low bits are where a bare section mask would sit. Finding one there means a caller
        // passed a mask without wrapping it in USER_RECORD_REQUIRE, USER_RECORD_ALLOW or
        // USER_RECORD_STRIP.
        assert_se((load_flags & _USER_RECORD_MASK_MAX) == 0);
        vx_json_dispatch_flags flags = dispatch_flags(load_flags);

        if (int r = user_group_record_mangle(v, load_flags, &h->json, &h->mask); r < 0)
                return r;
        // The remaining passes read h->json, the masked variant, and not v. A section that was
        // stripped therefore has no influence on the fields.
        if (int r = vx_json_dispatch(h->json, regular, flags | VX_JSON_ALLOW_EXTENSIONS, h); r < 0)
                return r;
        if (int r = per_machine_dispatch(h->json, per_machine, flags, h); r < 0)
                return r;
        if (int r = dispatch_this_machine(h, h->json, "binding", binding, flags); r < 0)
                return r;
        if (int r = dispatch_this_machine(h, h->json, "status", status, flags); r < 0)
                return r;
        // A record holding only sections, such as one with just "secret", has no name to insist on
        // and no identity from which to derive paths.
        if (!(h->mask & USER_RECORD_REGULAR))
                return 0;
        if (!h->user_name)
                return json_log(h->json, flags, SYNTHETIC_ERRNO(EINVAL), "User name field missing, refusing.");
        return augment(h, flags);
}

// Builds the JSON from variadic arguments in the format of vx_json_buildv and loads it. Regular
// fields are required, each section is allowed, and neither logging nor permissive parsing is
// requested.
int user_record_build(UserRecord **ret, ...) {
        assert_return(ret, -EINVAL);
        OwnedJsonVariant v;
        va_list ap;
        va_start(ap, ret);
        // The result is kept until after va_end, which must run on failure as well.
        int r = vx_json_buildv(v.put(), ap);
        va_end(ap);
        if (r < 0)
                return r;
        return record_new_loaded<OwnedUserRecord, user_record_new, user_record_load>(
                v.get(), USER_RECORD_REQUIRE(USER_RECORD_REGULAR) | USER_RECORD_ALLOW(_USER_RECORD_MASK_MAX), ret);
}

// Makes a new record by parsing the JSON of h again under the given flags, so the flags can strip
// or forbid sections. Field values changed in h after it was loaded do not carry over, since only
// h->json is the source.
int user_record_clone(UserRecord *h, UserRecordLoadFlags flags, UserRecord **ret) {
        assert_return(h, -EINVAL);
        assert_return(ret, -EINVAL);
        return record_new_loaded<OwnedUserRecord, user_record_new, user_record_load>(h->json, flags, ret);
}

// Returns 1 if this machine's ID is the given string or in the given array, 0 if not, and a
// negative errno only when the local ID cannot be read. Malformed values are logged and treated as
// not matching, so one bad entry does not spoil the list.
int per_machine_id_match(vx_json_variant *ids, vx_json_dispatch_flags flags) {
        vx_id128_t mid;
        if (int r = vx_id128_get_machine(&mid); r < 0)
                return json_log(ids, flags, r, "Failed to acquire machine ID: %m");

        // Compares parsed IDs and not strings, so spelling differences that the parser accepts do
        // not matter.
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

// The hostname counterpart of per_machine_id_match, with the same results: 1, 0 or a negative
// errno. Here the strings themselves have to be equal, with no pattern matching.
int per_machine_hostname_match(vx_json_variant *hns, vx_json_dispatch_flags flags) {
        OwnedStr hn;
        int r = gethostname_full(GetHostnameFlags(0), hn.put());
        // A machine without a hostname is a normal state and must not make the record unloadable,
        // so it counts as "no match" and not as an error.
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

// Decides whether a perMachine entry applies here. The keys are alternatives: the first satisfied
// one wins and the rest are not evaluated. An entry whose matchMachineId names another machine but
// whose matchHostname names this one therefore applies. An entry with no match key at all does
// not. Errors from a matcher end the evaluation.
int per_machine_match(vx_json_variant *entry, vx_json_dispatch_flags flags) {
        assert_se(vx_json_variant_is_object(entry));
        struct Test {
                const char *key;
                int (*match)(vx_json_variant *, vx_json_dispatch_flags);
                bool negate;
        };
        // Each matcher serves two keys, and negate turns its answer around for the "matchNot"
        // form.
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
                // For a plain key, r > 0 is true and negate is false, so they differ and the entry
                // applies. For a "matchNot" key it takes r == 0. That is also what the matchers
                // return for a malformed value or a missing hostname.
                if ((r > 0) != t.negate)
                        return 1;
        }
        return 0;
}

// Applies the matching perMachine entries to userdata, using the table given by the caller, so it
// is not tied to user records. Entries are applied in array order: if two match and both set a
// field, the later one wins.
int per_machine_dispatch(vx_json_variant *v, const vx_json_dispatch_field table[], vx_json_dispatch_flags flags,
                         void *userdata) {
        vx_json_variant *list = vx_json_variant_by_key(v, "perMachine");
        if (!list)
                return 0;
        // The structure of the list is checked strictly, unlike the match values inside it: a list
        // that is no array, or an element that is no object, ends the loading.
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
                // An error here leaves the effects of earlier matching entries in userdata, so the
                // caller has to discard the whole record.
                if (r = vx_json_dispatch(e, table, flags, userdata); r < 0)
                        return r;
        }
        return 0;
}

// Returns 1 with a newly allocated path in *ret, 0 with NULL for storage types that have no
// default image, or -ENOMEM. The caller frees the path. The suffix tells the two kinds apart:
// ".home" for a LUKS image and ".homedir" for a directory tree.
int user_record_build_image_path(UserStorage storage, const char *user_name_and_realm, char **ret) {
        // An unset storage must be resolved with user_record_storage first, as augment does.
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

// An unset storage means a classic account. Code that must tell "unset" from "classic" has to read
// h->storage itself.
UserStorage user_record_storage(UserRecord *h) {
        assert_se(h);
        return h->storage >= 0 ? h->storage : USER_CLASSIC;
}

// Either the UID or the name is enough, so a record that has no UID yet is still recognised by its
// name.
bool user_record_is_root(const UserRecord *h) {
        assert_se(h);
        return h->uid == 0 || streq_ptr(h->user_name, "root");
}

bool user_record_is_nobody(const UserRecord *h) {
        assert_se(h);
        return h->uid == UID_NOBODY || streq_ptr(h->user_name, NOBODY_USER_NAME);
}

// An explicit disposition wins, and otherwise the UID is classified. The result can be negative
// when neither is known, so callers that use it as an index or a shift count have to check first,
// as userdb_match_identity does.
UserDisposition user_record_disposition(UserRecord *h) {
        assert_se(h);
        if (h->disposition >= 0)
                return h->disposition;
        if (!uid_is_valid(h->uid))
                return _USER_DISPOSITION_INVALID;
        // Tested before the ranges, so these two accounts count as intrinsic whatever range their
        // UID lies in.
        if (user_record_is_root(h) || user_record_is_nobody(h))
                return USER_INTRINSIC;
        if (uid_is_system(h->uid))
                return USER_SYSTEM;
        // The bounds are inclusive: UIDs 61184 to 65519 are dynamic. 70000 lies between this range
        // and the container range, which starts at 524288, and so ends up as regular.
        if (h->uid >= 0xEF00 && h->uid <= 0xFFEF)
                return USER_DYNAMIC;
        if (h->uid >= 0x80000 && h->uid <= 0x6FFFFFFF)
                return USER_CONTAINER;
        if (h->uid >= 0x7FFE0000 && h->uid <= 0x7FFEFFFF)
                return USER_FOREIGN;
        // These are the UIDs that would be negative as signed 32-bit integers.
        if (h->uid > 0x7FFFFFFF)
                return USER_RESERVED;
        return USER_REGULAR;
}

// The combined form exists only when the record has a realm. Without one the plain user name is
// the full name.
const char *user_record_user_name_and_realm(UserRecord *h) {
        assert_se(h);
        return h->user_name_and_realm_auto ?: h->user_name;
}

const char *user_record_real_name(UserRecord *h) {
        assert_se(h);
        return h->real_name ?: h->user_name;
}

const char *user_record_cifs_user_name(UserRecord *h) {
        assert_se(h);
        return h->cifs_user_name ?: h->user_name;
}

const char *user_record_file_system_type(UserRecord *h) {
        assert_se(h);
        return h->file_system_type ?: "btrfs";
}

const char *user_record_skeleton_directory(UserRecord *h) {
        assert_se(h);
        return h->skeleton_directory ?: "/etc/skel";
}

// Without an explicit mode the home directory is accessible to its owner only.
mode_t user_record_access_mode(UserRecord *h) {
        assert_se(h);
        return h->access_mode != MODE_INVALID ? h->access_mode : 0700;
}

unsigned long user_record_mount_flags(UserRecord *h) {
        assert_se(h);
        return (h->nosuid ? MS_NOSUID : 0) | (h->nodev ? MS_NODEV : 0) | (h->noexec ? MS_NOEXEC : 0);
}

const char *user_record_luks_cipher(UserRecord *h) {
        assert_se(h);
        return h->luks_cipher ?: "aes";
}

const char *user_record_luks_cipher_mode(UserRecord *h) {
        assert_se(h);
        return h->luks_cipher_mode ?: "xts-plain64";
}

// The size is in bytes, so the default is 256 / 8 = 32.
uint64_t user_record_luks_volume_key_size(UserRecord *h) {
        assert_se(h);
        return h->luks_volume_key_size != UINT64_MAX ? h->luks_volume_key_size : 256 / 8;
}

const char *user_record_luks_pbkdf_type(UserRecord *h) {
        assert_se(h);
        return h->luks_pbkdf_type ?: "argon2id";
}

const char *user_record_luks_pbkdf_hash_algorithm(UserRecord *h) {
        assert_se(h);
        return h->luks_pbkdf_hash_algorithm ?: "sha512";
}

// Unset stays UINT64_MAX so that the caller can see that no count is forced. A set value is
// brought into the range 1 to UINT32_MAX, so 0 becomes 1.
uint64_t user_record_luks_pbkdf_force_iterations(UserRecord *h) {
        assert_se(h);
        if (h->luks_pbkdf_force_iterations == UINT64_MAX)
                return UINT64_MAX;
        return std::clamp<uint64_t>(h->luks_pbkdf_force_iterations, 1, UINT32_MAX);
}

namespace {

// v / unit rounded up, at most UINT32_MAX units, back in the original scale.
uint64_t round_up_units(uint64_t v, uint64_t unit) {
        // Rounding with the remainder avoids the overflow that adding unit - 1 to a large v could
        // cause. For 1500 microseconds and a unit of 1000 this is 1 + 1 = 2 units, so 2000 comes
        // back. 0 stays 0.
        uint64_t n = v / unit + (v % unit != 0);
        return std::min<uint64_t>(n, UINT32_MAX) * unit;
}

bool pbkdf_is_pbkdf2(UserRecord *h) {
        return streq(user_record_luks_pbkdf_type(h), "pbkdf2");
}

bool image_is_block_device(UserRecord *h) {
        const char *p = user_record_image_path(h);
        return p && path_startswith(p, "/dev/");
}

} // namespace

// The result is a whole number of milliseconds, still expressed in microseconds. Rounding goes up,
// so a small non-zero cost never turns into zero.
uint64_t user_record_luks_pbkdf_time_cost_usec(UserRecord *h) {
        assert_se(h);
        if (h->luks_pbkdf_time_cost_usec == UINT64_MAX)
                return 500 * USEC_PER_MSEC;
        return round_up_units(h->luks_pbkdf_time_cost_usec, USEC_PER_MSEC);
}

uint64_t user_record_luks_pbkdf_memory_cost(UserRecord *h) {
        assert_se(h);
        // PBKDF2 has no memory parameter, so its default is 0, while other types get 64 MiB. An
        // explicit value is used for either type, rounded up to full KiB.
        if (h->luks_pbkdf_memory_cost == UINT64_MAX)
                return pbkdf_is_pbkdf2(h) ? 0 : UINT64_C(64) * 1024 * 1024;
        return round_up_units(h->luks_pbkdf_memory_cost, 1024);
}

uint64_t user_record_luks_pbkdf_parallel_threads(UserRecord *h) {
        assert_se(h);
        // Like the memory cost, the thread count means nothing to PBKDF2 and defaults to 0 there.
        if (h->luks_pbkdf_parallel_threads == UINT64_MAX)
                return pbkdf_is_pbkdf2(h) ? 0 : 1;
        return std::min<uint64_t>(h->luks_pbkdf_parallel_threads, UINT32_MAX);
}

// Returns a power of two from 512 to 4096, whatever the record says.
uint64_t user_record_luks_sector_size(UserRecord *h) {
        assert_se(h);
        if (h->luks_sector_size == UINT64_MAX)
                return 512;
        uint64_t v = h->luks_sector_size;
        if (v < 512)
                return 512;
        if (v >= 4096)
                return 4096;
        // Rounds down to a power of two. For 3000 the loop goes 512, 1024, 2048 and stops, because
        // 4096 would exceed the value. The bound handled above keeps p * 2 from overflowing.
        uint64_t p = 512;
        while (p * 2 <= v)
                p *= 2;
        return p;
}

bool user_record_luks_discard(UserRecord *h) {
        assert_se(h);
        if (h->luks_discard >= 0)
                return h->luks_discard;
        // On a block device, discarding helps the hardware. For an image file it would punch holes
        // into space already set aside for the user, so it is off unless asked for.
        return image_is_block_device(h);
}

bool user_record_luks_offline_discard(UserRecord *h) {
        assert_se(h);
        if (h->luks_offline_discard >= 0)
                return h->luks_offline_discard;
        // Trimming a file image at rest gives space back; on a block device follow the online choice.
        if (!user_record_image_path(h))
                return false;
        // Goes through the getter and not the raw field, so an unset online choice is resolved to
        // its own default.
        if (image_is_block_device(h))
                return user_record_luks_discard(h);
        return true;
}

uint64_t user_record_ratelimit_interval_usec(UserRecord *h) {
        assert_se(h);
        return h->ratelimit_interval_usec != UINT64_MAX ? h->ratelimit_interval_usec : 60 * USEC_PER_SEC;
}

uint64_t user_record_ratelimit_burst(UserRecord *h) {
        assert_se(h);
        return h->ratelimit_burst != UINT64_MAX ? h->ratelimit_burst : 30;
}

// Looks only at credentials that a login can be checked against. Plain passwords from the secret
// section do not count, and neither do recovery keys.
bool user_record_can_authenticate(UserRecord *h) {
        assert_se(h);
        return h->n_pkcs11_encrypted_key > 0 || h->n_fido2_hmac_salt > 0 || !strv_isempty(h->hashed_password);
}

// Unset means yes for fscrypt storage only, and an explicit setting wins over the storage type.
bool user_record_drop_caches(UserRecord *h) {
        assert_se(h);
        if (h->drop_caches >= 0)
                return h->drop_caches;
        return user_record_storage(h) == USER_FSCRYPT;
}

AutoResizeMode user_record_auto_resize_mode(UserRecord *h) {
        assert_se(h);
        if (h->auto_resize_mode >= 0)
                return h->auto_resize_mode;
        return user_record_storage(h) == USER_LUKS ? AUTO_RESIZE_SHRINK_AND_GROW : AUTO_RESIZE_OFF;
}

uint64_t user_record_rebalance_weight(UserRecord *h) {
        assert_se(h);
        return h->rebalance_weight != UINT64_MAX ? h->rebalance_weight : 100;
}

// Returns 1, 0 or -1 for "cannot say". An unset or classic storage gives -1, so the result must
// not be used as a plain boolean. Otherwise only a LUKS home on a path below "/dev/" counts as
// removable.
int user_record_removable(UserRecord *h) {
        assert_se(h);
        if (h->removable >= 0)
                return h->removable;
        if (h->storage < 0 || h->storage == USER_CLASSIC)
                return -1;
        return h->storage == USER_LUKS && image_is_block_device(h);
}

namespace {

// The configured directory comes first, then the derived one, then a fixed path, so the result is
// never NULL. user_record_image_path uses this function so that the fallback home directory is not
// mistaken for the place where the data is stored.
const char *home_directory_no_fallback(UserRecord *h) {
        if (h->home_directory)
                return h->home_directory;
        if (h->home_directory_auto)
                return h->home_directory_auto;
        return user_record_is_root(h) ? "/root" : "/";
}

} // namespace

const char *user_record_image_path(UserRecord *h) {
        assert_se(h);
        if (h->image_path)
                return h->image_path;
        if (h->image_path_auto)
                return h->image_path_auto;
        // For these types the home directory itself is the storage. A LUKS record without a
        // configured or derived image has no such substitute and yields NULL, which callers have
        // to expect.
        switch (user_record_storage(h)) {
        case USER_CLASSIC:
        case USER_DIRECTORY:
        case USER_SUBVOLUME:
        case USER_FSCRYPT:
                return home_directory_no_fallback(h);
        default:
                return nullptr;
        }
}

const char *user_record_home_directory(UserRecord *h) {
        assert_se(h);
        if (h->use_fallback && h->fallback_home_directory)
                return h->fallback_home_directory;
        return home_directory_no_fallback(h);
}

const char *user_record_shell(UserRecord *h) {
        assert_se(h);
        const char *shell = h->shell;
        if (!shell) {
                // Root gets "/bin/sh" and regular users get "/bin/bash". Any other account,
                // including one whose disposition is unknown, cannot log in unless its record
                // names a shell.
                if (user_record_is_root(h))
                        shell = "/bin/sh";
                else if (user_record_disposition(h) == USER_REGULAR)
                        shell = "/bin/bash";
                else
                        shell = NOLOGIN;
        }
        // The fallback must not open an account that is closed to logins, so a nologin shell stays
        // a nologin shell even in fallback mode.
        if (h->use_fallback && h->fallback_shell)
                return is_nologin_shell(shell) ? NOLOGIN : h->fallback_shell;
        return shell;
}

// Without a valid GID the user is taken to have a private group with the same number as the UID.
gid_t user_record_gid(UserRecord *h) {
        assert_se(h);
        return gid_is_valid(h->gid) ? h->gid : static_cast<gid_t>(h->uid);
}

namespace {

uint32_t tmpfs_limit_scale(UserRecord *h, const TmpfsLimit *l) {
        // A limit set in the record brings its own scale, even for a regular user. Only an unset
        // one gets the default, where 0xCCCCCCCC / UINT32_MAX = 0.8, so regular users are held to
        // four fifths and other accounts to the full size.
        if (l->is_set)
                return l->limit_scale;
        return user_record_disposition(h) == USER_REGULAR ? UINT32_C(0xCCCCCCCC) : UINT32_MAX;
}

// JSON keys that a regular user may change when the record has no list of its own.
// drop_self_modifiable filters by these names, so they have to be spelled as in the record.
const char *const default_self_modifiable_fields[] = {
        "realName",
        "emailAddress",
        "iconName",
        "location",
        "shell",
        "umask",
        "environment",
        "timeZone",
        "preferredLanguage",
        "additionalLanguages",
        "preferredSessionLauncher",
        "preferredSessionType",
        "pkcs11TokenUri",
        "fido2HmacCredential",
        "recoveryKeyType",
        "lastChangeUSec",
        "lastPasswordChangeUSec",
        nullptr,
};
const char *const default_self_modifiable_blobs[] = {"avatar", "login-background", nullptr};
// Keys inside the "privileged" section, kept apart because reduce_for_self_change filters that
// object separately.
const char *const default_self_modifiable_privileged[] = {
        "passwordHint",      "hashedPassword", "pkcs11EncryptedKey", "fido2HmacSalt", "recoveryKey",
        "sshAuthorizedKeys", nullptr,
};

// A list in the record replaces the defaults entirely and is not merged with them. An empty list
// is not NULL, so it means that nothing may be changed. Accounts that are not regular have no
// defaults and get NULL.
char **self_modifiable(UserRecord *h, char **own, const char *const *defaults) {
        if (own)
                return own;
        // The tables are never written through the result: callers only read the list.
        return user_record_disposition(h) == USER_REGULAR ? const_cast<char **>(defaults) : nullptr;
}

// Turns capability names into a bit mask. NULL, meaning no list, gives all bits, while an empty
// list gives 0, so the two must not be confused. Names this system does not know are skipped,
// which keeps records written for a newer kernel usable.
uint64_t capability_set(char **names) {
        if (!names)
                return UINT64_MAX;
        uint64_t set = 0;
        for (char **n = names; n && *n; n++) {
                int c = capability_from_name(*n);
                if (c < 0) {
                        log_debug_errno(c, "Don't know capability '%s', ignoring: %m", *n);
                        continue;
                }
                set |= UINT64_C(1) << c;
        }
        return set;
}

} // namespace

uint32_t user_record_tmp_limit_scale(UserRecord *h) {
        assert_se(h);
        return tmpfs_limit_scale(h, &h->tmp_limit);
}

uint32_t user_record_dev_shm_limit_scale(UserRecord *h) {
        assert_se(h);
        return tmpfs_limit_scale(h, &h->dev_shm_limit);
}

char **user_record_self_modifiable_fields(UserRecord *h) {
        assert_se(h);
        return self_modifiable(h, h->self_modifiable_fields, default_self_modifiable_fields);
}

char **user_record_self_modifiable_blobs(UserRecord *h) {
        assert_se(h);
        return self_modifiable(h, h->self_modifiable_blobs, default_self_modifiable_blobs);
}

char **user_record_self_modifiable_privileged(UserRecord *h) {
        assert_se(h);
        return self_modifiable(h, h->self_modifiable_privileged, default_self_modifiable_privileged);
}

uint64_t user_record_capability_bounding_set(UserRecord *h) {
        assert_se(h);
        return capability_set(h->capability_bounding_set);
}

uint64_t user_record_capability_ambient_set(UserRecord *h) {
        assert_se(h);
        return capability_set(h->capability_ambient_set) & user_record_capability_bounding_set(h);
}

// Collects the preferred language first and then the additional ones without repeats. The caller
// owns the list, which is NULL when no language is set. With "de" preferred and "en", "de"
// additional, the result is "de", "en". On -ENOMEM *ret is left alone.
int user_record_languages(UserRecord *h, char ***ret) {
        assert_se(h);
        assert_se(ret);
        OwnedStrv l;
        if (h->preferred_language && strv_extend(inout(l), h->preferred_language) < 0)
                return -ENOMEM;
        for (char **s = h->additional_languages; s && *s; s++)
                if (!strv_contains(l.get(), *s) && strv_extend(inout(l), *s) < 0)
                        return -ENOMEM;
        *ret = l.release();
        return 0;
}

// Returns 0 if the account may be used now, else an errno naming the first obstacle: -ENOLCK for
// locked, -EL2HLT for not yet valid, -EL3HLT for no longer valid, -ESTALE for a record changed in
// the future. The explicit lock is tested first, so it is reported even if the dates would refuse
// as well.
int user_record_test_blocked(UserRecord *h) {
        assert_se(h);
        if (h->locked > 0)
                return -ENOLCK;
        usec_t n = now(CLOCK_REALTIME);
        if (h->not_before_usec != UINT64_MAX && n < h->not_before_usec)
                return -EL2HLT;
        if (h->not_after_usec != UINT64_MAX && n > h->not_after_usec)
                return -EL3HLT;
        // A change time ahead of the clock suggests that the clock is wrong, which would make the
        // date checks above unreliable too.
        if (h->last_change_usec != UINT64_MAX && h->last_change_usec > n)
                return -ESTALE;
        return 0;
}

namespace {

// a + b, or UINT64_MAX when that would overflow or reach it: a time never reached.
uint64_t add_never(uint64_t a, uint64_t b) {
        return a >= UINT64_MAX - b ? UINT64_MAX : a + b;
}

} // namespace

// Returns 0 when no change is needed but one is permitted, -EROFS when none is permitted,
// -EKEYEXPIRED to warn, -EOWNERDEAD when the password must be changed now and -EKEYREJECTED when
// it is too late for that. With min 1, max 90, warn 7 and inactive 10 days, the first day gives
// -EROFS, day 50 gives 0, day 85 warns, day 95 demands a change and day 100 rejects.
int user_record_test_password_change_required(UserRecord *h) {
        assert_se(h);
        // An explicit demand for a change overrides the time rules and needs no timestamp.
        if (h->password_change_now > 0)
                return -EKEYREVOKED;

        const uint64_t last = h->last_password_change_usec, min = h->password_change_min_usec,
                       max = h->password_change_max_usec, warn = h->password_change_warn_usec,
                       inactive = h->password_change_inactive_usec;
        // Settled before any sum is formed, since UINT64_MAX is the unset marker and not a time to
        // add to.
        if (last == UINT64_MAX)
                return min != UINT64_MAX ? -ENETDOWN : 0;

        usec_t n = now(CLOCK_REALTIME);
        // The last change lies ahead of the clock, so intervals counted from it would mean
        // nothing. This is reported only if the record has a rule that depends on it.
        if (last > n)
                return min != UINT64_MAX || max != UINT64_MAX || inactive != UINT64_MAX ? -ESTALE : 0;

        bool permitted;
        if (min == UINT64_MAX)
                permitted = true;
        else {
                uint64_t t = add_never(last, min);
                // A sum that overflows is a moment that never comes, so the change stays forbidden
                // for good.
                permitted = t != UINT64_MAX && n >= t;
        }

        uint64_t expire = max == UINT64_MAX ? UINT64_MAX : add_never(last, max);
        // With no expiry there is nothing to warn about and no inactive phase, so only the minimum
        // age matters.
        if (expire == UINT64_MAX)
                return permitted ? 0 : -EROFS;

        // Tested before plain expiry, because a password past the inactive phase is also past
        // expire and would otherwise get the milder -EOWNERDEAD.
        if (inactive != UINT64_MAX && add_never(max, inactive) != UINT64_MAX) {
                uint64_t dead = add_never(expire, inactive);
                if (dead != UINT64_MAX && n >= dead)
                        return -EKEYREJECTED;
        }
        // Expired while the minimum age still forbids a change: the user has no way out, so the
        // password is rejected outright.
        if (n >= expire)
                return permitted ? -EOWNERDEAD : -EKEYREJECTED;
        // The first comparison keeps expire - warn from wrapping below zero. A warning period
        // longer than that is always running.
        if (warn != UINT64_MAX && (warn > expire || n >= expire - warn))
                return permitted ? -EKEYEXPIRED : -EROFS;
        return permitted ? 0 : -EROFS;
}

// Returns UINT64_MAX if nothing is known, 0 if a login may be tried at once, and otherwise the end
// of the current window. That end may already have passed, so the caller compares it with the
// clock. With the default burst of 30 and interval of one minute, a window begun at 12:00:00 with
// 30 attempts yields 12:01:00.
uint64_t user_record_ratelimit_next_try(UserRecord *h) {
        assert_se(h);
        if (h->ratelimit_begin_usec == UINT64_MAX || h->ratelimit_count == UINT64_MAX)
                return UINT64_MAX;
        // A window that begins in the future means a wrong clock, which must not lock the user out.
        if (h->ratelimit_begin_usec > now(CLOCK_REALTIME))
                return UINT64_MAX;
        if (h->ratelimit_count < user_record_ratelimit_burst(h))
                return 0;
        return add_never(h->ratelimit_begin_usec, user_record_ratelimit_interval_usec(h));
}

// Tells whether the filter narrows anything at all. UINT32_MAX - 1 is the highest valid UID, since
// UINT32_MAX is the invalid marker, so a range from 0 up to there excludes nobody.
bool userdb_match_is_set(const UserDBMatch *match) {
        if (!match)
                return false;
        return !strv_isempty(match->fuzzy_names) ||
               (match->disposition_mask & USER_DISPOSITION_MASK_ALL) != USER_DISPOSITION_MASK_ALL ||
               match->uid_min > 0 || match->uid_max < UINT32_MAX - 1 || !vx_id128_is_null(match->uuid);
}

namespace {

// Plain edit distance (no transpositions), or -ENOMEM.
ssize_t edit_distance(const char *a, const char *b) {
        size_t la = strlen(a), lb = strlen(b);
        Owned<size_t, free> row(malloc_array<size_t>(lb + 1));
        if (!row)
                return -ENOMEM;
        // One row of the usual table is enough. After round i, d[j] is the distance between the
        // first i characters of a and the first j of b. The starting row is the cost of building
        // each prefix of b from an empty string.
        size_t *d = row.get();
        for (size_t j = 0; j <= lb; j++)
                d[j] = j;
        for (size_t i = 1; i <= la; i++) {
                size_t diag = d[0];
                d[0] = i;
                for (size_t j = 1; j <= lb; j++) {
                        // Saves the value of the previous row before it is overwritten. It serves
                        // as the cell above now and as the diagonal for the next column.
                        size_t up = d[j];
                        size_t sub = diag + (a[i - 1] != b[j - 1]);
                        d[j] = std::min({up + 1, d[j - 1] + 1, sub});
                        diag = up;
                }
        }
        return static_cast<ssize_t>(d[lb]);
}

} // namespace

// Tries each name against each search word, ignoring ASCII case: either the word occurs inside the
// name or, for longer words, the two are at most two edits apart. NULL names are skipped, so
// callers can pass optional fields as they are. Running out of memory reads as "no match".
bool user_name_fuzzy_match(const char *names[], size_t n_names, char **matches) {
        for (size_t i = 0; i < n_names; i++) {
                if (!names[i])
                        continue;
                OwnedStr name(strdup(names[i]));
                if (!name)
                        return false;
                ascii_strlower(name.get());
                for (char **m = matches; m && *m; m++) {
                        OwnedStr search(strdup(*m));
                        if (!search)
                                return false;
                        ascii_strlower(search.get());
                        if (strstr(name.get(), search.get()))
                                return true;
                        // Two edits change too much of a short word: "root" would find "boot" and
                        // many others. From five characters on it helps with typing errors, so
                        // "bakcup" finds "backup" with two substitutions.
                        if (strlen(search.get()) >= 5) {
                                ssize_t d = edit_distance(name.get(), search.get());
                                if (d < 0)
                                        return false;
                                if (d <= 2)
                                        return true;
                        }
                }
        }
        return false;
}

// The part of the filter that needs no names, so it works for any record with a numeric ID, a
// disposition and a UUID. match must not be NULL.
bool userdb_match_identity(const UserDBMatch *match, uint64_t id, UserDisposition disposition, vx_id128_t uuid) {
        if (id < match->uid_min || id > match->uid_max)
                return false;
        // The sign is checked before the shift, which would be undefined for a negative count. An
        // unknown disposition is thus refused even when the mask admits all known ones. A null
        // UUID in the filter means that any UUID will do.
        if (disposition < 0 || !(match->disposition_mask & (UINT64_C(1) << disposition)))
                return false;
        return vx_id128_is_null(match->uuid) || vx_id128_equal(match->uuid, uuid);
}

// Applies the cheap identity tests first and the name search last. A missing filter, or one
// without names, accepts whatever passed so far.
bool user_record_match(UserRecord *u, const UserDBMatch *match) {
        assert_se(u);
        if (!match)
                return true;
        if (!userdb_match_identity(match, u->uid, user_record_disposition(u), u->uuid))
                return false;
        if (strv_isempty(match->fuzzy_names))
                return true;
        // Some of these may be NULL, which user_name_fuzzy_match skips. Without a realm the second
        // entry is the user name again, which costs time but changes nothing.
        const char *names[] = {u->user_name, user_record_user_name_and_realm(u), u->real_name, u->email_address,
                               u->cifs_user_name};
        if (user_name_fuzzy_match(names, std::size(names), match->fuzzy_names))
                return true;
        size_t n = strv_length(u->aliases);
        return n > 0 && user_name_fuzzy_match(const_cast<const char **>(u->aliases), n, match->fuzzy_names);
}

// Exact matching, unlike the fuzzy search. Accepted are the user name, the name with realm, an
// alias, and an alias followed by "@" and the record's realm. With the alias "ops" and the realm
// "lab", both "ops" and "ops@lab" match, but "ops@web" does not.
bool user_record_matches_user_name(const UserRecord *u, const char *name) {
        assert_se(u);
        assert_se(name);
        if (streq_ptr(u->user_name, name) || streq_ptr(u->user_name_and_realm_auto, name) ||
            strv_contains(u->aliases, name))
                return true;
        // The last "@" separates the realm, so an alias that itself contains one still works.
        const char *at = strrchr(name, '@');
        if (!at || !u->realm || !streq(at + 1, u->realm))
                return false;
        size_t n = static_cast<size_t>(at - name);
        // Both the length and the characters are compared, since the part before "@" is not a
        // terminated string and a mere prefix of an alias must not match.
        for (char **a = u->aliases; a && *a; a++)
                if (strlen(*a) == n && strncmp(*a, name, n) == 0)
                        return true;
        return false;
}

// Tells whether two records describe the same account, going by name and realm only. Both need
// their regular fields, as the names would mean nothing otherwise. Two missing realms count as
// equal.
bool user_record_compatible(UserRecord *a, UserRecord *b) {
        assert_se(a);
        assert_se(b);
        return (a->mask & USER_RECORD_REGULAR) && (b->mask & USER_RECORD_REGULAR) &&
               streq_ptr(a->user_name, b->user_name) && streq_ptr(a->realm, b->realm);
}

// Negative when a is older, positive when a is newer, 0 when both times are equal or both are
// missing.
int user_record_compare_last_change(UserRecord *a, UserRecord *b) {
        assert_se(a);
        assert_se(b);
        if (a->last_change_usec == b->last_change_usec)
                return 0;
        // Without a time a record is older than any that has one.
        if (a->last_change_usec == UINT64_MAX)
                return -1;
        if (b->last_change_usec == UINT64_MAX)
                return 1;
        return a->last_change_usec < b->last_change_usec ? -1 : 1;
}

// Compares the JSON that was kept after masking, so fields derived by augment play no part.
bool user_record_equal(UserRecord *a, UserRecord *b) {
        assert_se(a);
        assert_se(b);
        return vx_json_variant_equal(a->json, b->json);
}

// Compares only the sections in mask. Returns 1 or 0, or a negative errno if a reduced copy cannot
// be made, so callers must not treat the result as a plain boolean.
int user_record_masked_equal(UserRecord *a, UserRecord *b, UserRecordMask mask) {
        assert_se(a);
        assert_se(b);
        const UserRecordLoadFlags flags =
                USER_RECORD_ALLOW(mask) | USER_RECORD_STRIP(~mask & _USER_RECORD_MASK_MAX) | USER_RECORD_PERMISSIVE;
        OwnedUserRecord ca, cb;
        // A copy is made only when the record holds sections outside the mask. The local pointer
        // then refers to the copy, which ca or cb keeps alive until the function returns, and the
        // caller's record is untouched.
        if (a->mask & ~mask) {
                int r = user_record_clone(a, flags, ca.put());
                if (r < 0)
                        return r;
                a = ca.get();
        }
        if (b->mask & ~mask) {
                int r = user_record_clone(b, flags, cb.put());
                if (r < 0)
                        return r;
                b = cb.get();
        }
        return user_record_equal(a, b);
}

// Dispatch callback that turns an array of disposition names into a mask with one bit per value,
// the form that userdb_match_identity tests. JSON null lifts the restriction by setting all bits,
// while an empty array gives 0 and so matches nobody. On error the target keeps its old value.
int json_dispatch_dispositions_mask(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                    void *userdata) {
        uint64_t *mask = static_cast<uint64_t *>(userdata);
        if (vx_json_variant_is_null(variant)) {
                *mask = UINT64_MAX;
                return 0;
        }
        if (!vx_json_variant_is_array(variant))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an array.", name);
        uint64_t m = 0;
        for (size_t i = 0, n = vx_json_variant_elements(variant); i < n; i++) {
                vx_json_variant *e = vx_json_variant_by_index(variant, i);
                if (!vx_json_variant_is_string(e))
                        return json_log(e, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "JSON field '%s' is not an array of strings.", name);
                UserDisposition d = user_disposition_from_string(vx_json_variant_string(e));
                if (d < 0)
                        return json_log(e, flags, d, "JSON field '%s' contains an invalid user disposition type: %s",
                                        name, vx_json_variant_string(e));
                m |= UINT64_C(1) << d;
        }
        *mask = m;
        return 0;
}

namespace {

// With nothing to remove the variant is left as it is. The lists come from the self-modifiable
// getters and may be NULL.
int filter_keys(vx_json_variant **v, char **keys) {
        if (strv_isempty(keys))
                return 0;
        return vx_json_variant_filter(v, keys);
}

int drop_key(vx_json_variant **v, const char *key) {
        char *keys[] = {const_cast<char *>(key), nullptr};
        return vx_json_variant_filter(v, keys);
}

// Removes the self-modifiable fields and blobs from the object *v.
int drop_self_modifiable(vx_json_variant **v, UserRecord *current) {
        if (!vx_json_variant_is_object(*v))
                return -EINVAL;
        // The lists come from current, while *v may belong to either record under comparison.
        if (int r = filter_keys(v, user_record_self_modifiable_fields(current)); r < 0)
                return r;
        vx_json_variant *m = vx_json_variant_by_key(*v, "blobManifest");
        if (!m)
                return 0;
        // Holds its own reference because the manifest is filtered separately and then written
        // back into *v.
        OwnedJsonVariant manifest(vx_json_variant_ref(m));
        if (int r = filter_keys(inout(manifest), user_record_self_modifiable_blobs(current)); r < 0)
                return r;
        // A manifest emptied by the filtering is removed altogether. Otherwise a record whose only
        // blob was a modifiable one would differ from a record with no manifest at all.
        if (vx_json_variant_is_blank_object(manifest.get()))
                return drop_key(v, "blobManifest");
        return vx_json_variant_set_field(v, "blobManifest", manifest.get());
}

// Produces the part of h that its user may not change, as a new variant owned by the caller. h
// itself is not modified. It works on the top level, then on the perMachine entries, then on the
// privileged section, and drops containers that end up empty so that they compare equal to absent
// ones.
int reduce_for_self_change(UserRecord *h, UserRecord *current, vx_json_variant **ret) {
        OwnedJsonVariant v;
        if (int r = user_group_record_mangle(h->json, 0x2e430080, v.put(), nullptr); r < 0)
                return r;
        if (int r = drop_self_modifiable(inout(v), current); r < 0)
                return r;

        if (vx_json_variant *pm = vx_json_variant_by_key(v.get(), "perMachine")) {
                if (!vx_json_variant_is_array(pm))
                        return -EINVAL;
                OwnedJsonVariant kept;
                if (int r = vx_json_variant_new_array(kept.put(), nullptr, 0); r < 0)
                        return r;
                // The array is rebuilt entry by entry while pm is still read from v, so v must not
                // be replaced before the loop has ended.
                for (size_t i = 0, n = vx_json_variant_elements(pm); i < n; i++) {
                        OwnedJsonVariant e(vx_json_variant_ref(vx_json_variant_by_index(pm, i)));
                        if (!vx_json_variant_is_object(e.get()))
                                return -EINVAL;
                        int r = per_machine_match(e.get(), 0);
                        if (r < 0)
                                return r;
                        // Only entries that apply to this machine are reduced. The others are kept
                        // whole, so any change the user makes to them shows up as a difference.
                        if (r > 0 && (r = drop_self_modifiable(inout(e), current)) < 0)
                                return r;
                        if (vx_json_variant_is_blank_object(e.get()))
                                continue;
                        if (r = vx_json_variant_append_array(inout(kept), e.get()); r < 0)
                                return r;
                }
                int r = vx_json_variant_elements(kept.get()) == 0
                                ? drop_key(inout(v), "perMachine")
                                : vx_json_variant_set_field(inout(v), "perMachine", kept.get());
                if (r < 0)
                        return r;
        }

        if (vx_json_variant *p = vx_json_variant_by_key(v.get(), "privileged")) {
                OwnedJsonVariant priv(vx_json_variant_ref(p));
                if (!vx_json_variant_is_object(priv.get()))
                        return -EINVAL;
                // The privileged keys have a list of their own, so a name that is allowed at the
                // top level does not become changeable here.
                if (int r = filter_keys(inout(priv), user_record_self_modifiable_privileged(current)); r < 0)
                        return r;
                int r = vx_json_variant_is_blank_object(priv.get())
                                ? drop_key(inout(v), "privileged")
                                : vx_json_variant_set_field(inout(v), "privileged", priv.get());
                if (r < 0)
                        return r;
        }
        *ret = v.release();
        return 0;
}

} // namespace

// Returns 1 if incoming differs from current only in what the user may change, 0 if it differs
// elsewhere, and a negative errno if a record cannot be reduced. Both are cut down to their
// protected part and the remainders compared, so removing or adding a protected field counts just
// like altering it.
int user_record_self_changes_allowed(UserRecord *current, UserRecord *incoming) {
        assert_se(current);
        assert_se(incoming);
        // The lists of what may change always come from current, so incoming cannot widen them.
        OwnedJsonVariant a, b;
        if (int r = reduce_for_self_change(current, current, a.put()); r < 0)
                return r;
        if (int r = reduce_for_self_change(incoming, current, b.put()); r < 0)
                return r;
        return vx_json_variant_equal(a.get(), b.get());
}
