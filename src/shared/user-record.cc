// User records: the field validators, the dispatch tables of every section, masking and loading.
#include "user-record.h"

#include <inttypes.h>
#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <initializer_list>
#include <string_view>
#include <type_traits>

#include "alloc-util.h"
#include "dns-name.h"
#include "glyph-util.h"
#include "hash-funcs.h"
#include "hostname-util.h"
#include "json-util.h"
#include "locale-util.h"
#include "memory-util.h"
#include "path-util.h"
#include "pkcs11-util.h"
#include "sha256.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "uid-classification.h"
#include "unit-name.h"
#include "user-util.h"

static_assert(std::is_standard_layout_v<UserRecord>);

namespace {

constexpr const char *const user_storage_table[_USER_STORAGE_MAX] = {
        "classic", "luks", "directory", "subvolume", "fscrypt", "cifs",
};
constexpr const char *const user_disposition_table[_USER_DISPOSITION_MAX] = {
        "intrinsic", "system", "dynamic", "regular", "container", "foreign", "reserved",
};
constexpr const char *const auto_resize_mode_table[_AUTO_RESIZE_MODE_MAX] = {
        "off",
        "grow",
        "shrink-and-grow",
};

template <class T>
T *mfree(T *p) {
        free(p);
        return nullptr;
}

int oom(vx_json_dispatch_flags flags) {
        return log_oom_internal(json_dispatch_level(flags), PROJECT_FILE, __LINE__, __func__);
}

int not_a_string(vx_json_variant *v, const char *name, vx_json_dispatch_flags flags) {
        return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not a string.", json_field_name(name));
}

// The common shape of the string validators: null clears, a string passing valid is copied.
template <class Valid>
int dispatch_checked_string(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata,
                            Valid valid, const char *message) {
        char **s = static_cast<char **>(userdata);
        if (vx_json_variant_is_null(v)) {
                *s = mfree(*s);
                return 0;
        }
        if (!vx_json_variant_is_string(v))
                return not_a_string(v, name, flags);
        const char *t = vx_json_variant_string(v);
        if (!valid(t))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), message, json_field_name(name));
        if (free_and_strdup(s, t) < 0)
                return oom(flags);
        return 0;
}

// Secrets are copied into buffers that are erased when replaced or freed, on every path.
int dispatch_secret_string(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        char **s = static_cast<char **>(userdata);
        if (vx_json_variant_is_null(v)) {
                *s = static_cast<char *>(erase_and_free(*s));
                return 0;
        }
        if (!vx_json_variant_is_string(v))
                return not_a_string(v, name, flags);
        const char *t = vx_json_variant_string(v);
        if ((flags & VX_JSON_STRICT) && !string_is_safe(t))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL),
                                "JSON field '%s' contains unsafe characters, refusing.", json_field_name(name));
        char *copy = strdup(t);
        if (!copy)
                return oom(flags);
        erase_and_free(*s);
        *s = copy;
        return 0;
}

int dispatch_secret_strv(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        char ***dest = static_cast<char ***>(userdata);
        if (vx_json_variant_is_null(v)) {
                *dest = strv_free_erase(*dest);
                return 0;
        }
        bool single = vx_json_variant_is_string(v);
        if (!single && !vx_json_variant_is_array(v))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an array.",
                                json_field_name(name));
        size_t n = single ? 1 : vx_json_variant_elements(v);
        OwnedStrvErase l{static_cast<char **>(calloc(n + 1, sizeof(char *)))};
        if (!l)
                return oom(flags);
        for (size_t i = 0; i < n; i++) {
                vx_json_variant *e = single ? v : vx_json_variant_by_index(v, i);
                if (!vx_json_variant_is_string(e))
                        return json_log(e, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "JSON field '%s' is not an array of strings.", json_field_name(name));
                const char *t = vx_json_variant_string(e);
                if ((flags & VX_JSON_STRICT) && !string_is_safe(t))
                        return json_log(e, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "JSON field '%s' contains unsafe characters, refusing.", json_field_name(name));
                if (!(l.get()[i] = strdup(t)))
                        return oom(flags);
        }
        strv_free_erase(*dest);
        *dest = l.release();
        return 0;
}

// Replaces the bytes at *data by the Base64 decoding of v; null erases them.
int replace_secret_bytes(vx_json_variant *v, vx_json_dispatch_flags flags, void **data, size_t *size,
                         const char *message) {
        if (vx_json_variant_is_null(v)) {
                *data = erase_and_free(*data);
                *size = 0;
                return 0;
        }
        void *p = nullptr;
        size_t n = 0;
        if (int r = vx_json_variant_unbase64(v, &p, &n); r < 0)
                return json_log(v, flags, r, "%s", message);
        erase_and_free(*data);
        *data = p;
        *size = n;
        return 0;
}

int json_dispatch_nice(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        int *nl = static_cast<int *>(userdata);
        if (vx_json_variant_is_null(v)) {
                *nl = INT_MAX;
                return 0;
        }
        if (!vx_json_variant_is_integer(v))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an integer.",
                                json_field_name(name));
        int64_t m = vx_json_variant_integer(v);
        if (m < -20 || m > 19)
                return json_log(v, flags, SYNTHETIC_ERRNO(ERANGE), "JSON field '%s' is not a valid nice level.",
                                json_field_name(name));
        *nl = static_cast<int>(m);
        return 0;
}

int json_dispatch_rlimit_value(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        rlim_t *ret = static_cast<rlim_t *>(userdata);
        if (vx_json_variant_is_null(v)) {
                *ret = RLIM_INFINITY;
                return 0;
        }
        if (!vx_json_variant_is_unsigned(v))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL),
                                "Resource limit value '%s' is not an unsigned integer.", json_field_name(name));
        uint64_t w = vx_json_variant_unsigned(v);
        if (w == UINT64_MAX)
                return json_log(v, flags, SYNTHETIC_ERRNO(ERANGE), "Resource limit value '%s' is out of range.",
                                json_field_name(name));
        *ret = static_cast<rlim_t>(w);
        return 0;
}

int json_dispatch_rlimits(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        struct rlimit **limits = static_cast<struct rlimit **>(userdata);
        if (vx_json_variant_is_null(v)) {
                for (size_t i = 0; i < _RLIMIT_MAX; i++)
                        limits[i] = mfree(limits[i]);
                return 0;
        }
        if (!vx_json_variant_is_object(v))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an object.",
                                json_field_name(name));
        size_t n = vx_json_variant_elements(v);
        for (size_t i = 0; i + 1 < n; i += 2) {
                const char *key = vx_json_variant_string(vx_json_variant_by_index(v, i));
                vx_json_variant *value = vx_json_variant_by_index(v, i + 1);
                const char *p = startswith(key, "RLIMIT_");
                int l = p ? rlimit_from_string(p) : -EINVAL;
                if (l < 0)
                        return json_log(v, flags, SYNTHETIC_ERRNO(l), "Resource limit '%s' not known.", key);
                if (!vx_json_variant_is_object(value))
                        return json_log(value, flags, SYNTHETIC_ERRNO(EINVAL), "Resource limit '%s' has invalid value.",
                                        key);
                // The wording is what stored logs and scripts have seen for years.
                if (vx_json_variant_elements(value) != 4)
                        return json_log(value, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "Resource limit '%s' value is does not have two fields as expected.", key);
                vx_json_variant *cur = vx_json_variant_by_key(value, "cur");
                if (!cur)
                        return json_log(value, flags, SYNTHETIC_ERRNO(EINVAL), "Resource limit '%s' lacks 'cur' field.",
                                        key);
                vx_json_variant *max = vx_json_variant_by_key(value, "max");
                if (!max)
                        return json_log(value, flags, SYNTHETIC_ERRNO(EINVAL), "Resource limit '%s' lacks 'max' field.",
                                        key);
                struct rlimit rl {};
                if (int r = json_dispatch_rlimit_value("cur", cur, flags, &rl.rlim_cur); r < 0)
                        return r;
                if (int r = json_dispatch_rlimit_value("max", max, flags, &rl.rlim_max); r < 0)
                        return r;
                if (!limits[l] && !(limits[l] = malloc_array<struct rlimit>(1)))
                        return oom(flags);
                *limits[l] = rl;
        }
        return 0;
}

int dispatch_mode(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata, mode_t limit,
                  const char *message) {
        mode_t *m = static_cast<mode_t *>(userdata);
        if (vx_json_variant_is_null(v)) {
                *m = static_cast<mode_t>(-1);
                return 0;
        }
        if (!vx_json_variant_is_unsigned(v))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not a number.",
                                json_field_name(name));
        uint64_t k = vx_json_variant_unsigned(v);
        if (k > limit)
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), message, json_field_name(name),
                                special_glyph(SPECIAL_GLYPH_ELLIPSIS));
        *m = static_cast<mode_t>(k);
        return 0;
}

int json_dispatch_umask(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_mode(name, v, flags, userdata, 0777, "JSON field '%s' outside of valid range 0%s0777.");
}

int json_dispatch_access_mode(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_mode(name, v, flags, userdata, 07777, "JSON field '%s' outside of valid range 0%s07777.");
}

int dispatch_ranged_uint64(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata,
                           uint64_t min, uint64_t max) {
        uint64_t *u = static_cast<uint64_t *>(userdata);
        if (vx_json_variant_is_null(v)) {
                *u = UINT64_MAX;
                return 0;
        }
        if (!vx_json_variant_is_unsigned(v))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an integer.",
                                json_field_name(name));
        uint64_t k = vx_json_variant_unsigned(v);
        if (k < min || k > max)
                return json_log(v, flags, SYNTHETIC_ERRNO(ERANGE),
                                "JSON field '%s' is not in valid range %" PRIu64 "%s%" PRIu64 ".",
                                json_field_name(name), min, special_glyph(SPECIAL_GLYPH_ELLIPSIS), max);
        *u = k;
        return 0;
}

int json_dispatch_tasks_or_memory_max(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags,
                                      void *userdata) {
        return dispatch_ranged_uint64(name, v, flags, userdata, 1, UINT64_MAX - 1);
}

int json_dispatch_weight(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_ranged_uint64(name, v, flags, userdata, 1, 10000);
}

int json_dispatch_filename_or_path(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_checked_string(
                name, v, flags, userdata, [](const char *s) { return filename_is_valid(s) || path_is_normalized(s); },
                "JSON field '%s' is not a valid file name or normalized path.");
}

int json_dispatch_home_directory(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_checked_string(name, v, flags, userdata, valid_home,
                                       "JSON field '%s' is not a valid home directory path.");
}

int json_dispatch_image_path(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_checked_string(
                name, v, flags, userdata,
                [](const char *s) { return !empty_or_root(s) && path_is_valid_full(s, true) && s[0] == '/'; },
                "JSON field '%s' is not a valid image path.");
}

int json_dispatch_locale(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_checked_string(name, v, flags, userdata, locale_is_valid,
                                       "JSON field '%s' is not a valid locale.");
}

int json_dispatch_locales(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        char ***dest = static_cast<char ***>(userdata);
        if (vx_json_variant_is_null(v)) {
                *dest = strv_free(*dest);
                return 0;
        }
        if (!vx_json_variant_is_array(v))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an array of strings.",
                                json_field_name(name));
        OwnedStrv l;
        for (size_t i = 0, n = vx_json_variant_elements(v); i < n; i++) {
                vx_json_variant *e = vx_json_variant_by_index(v, i);
                if (!vx_json_variant_is_string(e))
                        return json_log(e, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "JSON field '%s' is not an array of strings.", json_field_name(name));
                if (!locale_is_valid(vx_json_variant_string(e)))
                        return json_log(e, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "JSON field '%s' is not an array of valid locales.", json_field_name(name));
                if (strv_extend(inout(l), vx_json_variant_string(e)) < 0)
                        return oom(flags);
        }
        strv_free(*dest);
        *dest = l.release();
        return 0;
}

// Names as given, else with "_" spelt "-".
template <class T, T (*from_string)(const char *), T invalid>
int dispatch_enum(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        T *t = static_cast<T *>(userdata);
        if (vx_json_variant_is_null(v)) {
                *t = invalid;
                return 0;
        }
        if (!vx_json_variant_is_string(v))
                return not_a_string(v, name, flags);
        const char *s = vx_json_variant_string(v);
        T k = from_string(s);
        if (k < 0) {
                OwnedStr dashed{strdup(s)};
                if (!dashed)
                        return oom(flags);
                for (char *p = dashed.get(); *p; p++)
                        if (*p == '_')
                                *p = '-';
                k = from_string(dashed.get());
        }
        if (k < 0)
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "Value of JSON field '%s' not recognized: %s",
                                json_field_name(name), s);
        *t = k;
        return 0;
}

int json_dispatch_user_storage(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_enum<UserStorage, user_storage_from_string, _USER_STORAGE_INVALID>(name, v, flags, userdata);
}

int dispatch_auto_resize_mode(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        AutoResizeMode *m = static_cast<AutoResizeMode *>(userdata);
        if (vx_json_variant_is_null(v)) {
                *m = _AUTO_RESIZE_MODE_INVALID;
                return 0;
        }
        if (vx_json_variant_is_boolean(v)) {
                *m = vx_json_variant_boolean(v) ? AUTO_RESIZE_SHRINK_AND_GROW : AUTO_RESIZE_OFF;
                return 0;
        }
        if (!vx_json_variant_is_string(v))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not a string, boolean or null.",
                                json_field_name(name));
        AutoResizeMode k = auto_resize_mode_from_string(vx_json_variant_string(v));
        if (k < 0)
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL),
                                "JSON field '%s' is not a valid automatic resize mode.", json_field_name(name));
        *m = k;
        return 0;
}

int dispatch_rebalance_weight(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        uint64_t *w = static_cast<uint64_t *>(userdata);
        if (vx_json_variant_is_null(v)) {
                *w = UINT64_MAX;
                return 0;
        }
        if (vx_json_variant_is_boolean(v)) {
                *w = vx_json_variant_boolean(v) ? 100 : 0;
                return 0;
        }
        if (!vx_json_variant_is_unsigned(v))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL),
                                "JSON field '%s' is not an unsigned integer, boolean or null.", json_field_name(name));
        uint64_t k = vx_json_variant_unsigned(v);
        if (k > 10000)
                return json_log(v, flags, SYNTHETIC_ERRNO(ERANGE),
                                "Rebalance weight is out of valid range %" PRIu64 "%s%" PRIu64 ".", uint64_t{1},
                                special_glyph(SPECIAL_GLYPH_ELLIPSIS), uint64_t{10000});
        *w = k;
        return 0;
}

Hashmap *blob_manifest_free(Hashmap *h) {
        return hashmap_free(h);
}
using OwnedManifest = Owned<Hashmap, blob_manifest_free>;

int dispatch_blob_manifest(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        Hashmap **manifest = static_cast<Hashmap **>(userdata);
        if (!vx_json_variant_is_object(v))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an object.",
                                json_field_name(name));
        OwnedManifest m{hashmap_new(&path_hash_ops_free_free)};
        if (!m)
                return oom(flags);
        for (size_t i = 0, n = vx_json_variant_elements(v); i + 1 < n; i += 2) {
                const char *key = vx_json_variant_string(vx_json_variant_by_index(v, i));
                vx_json_variant *value = vx_json_variant_by_index(v, i + 1);
                if (!vx_json_variant_is_string(value))
                        return json_log(value, flags, SYNTHETIC_ERRNO(EINVAL), "Blob entry '%s' has invalid hash.",
                                        key);
                if (!suitable_blob_filename(key))
                        return json_log(value, flags, SYNTHETIC_ERRNO(EINVAL), "Blob entry '%s' has invalid filename.",
                                        key);
                OwnedStr digest{malloc_array<char>(SHA256_DIGEST_SIZE)};
                if (!digest)
                        return oom(flags);
                const char *text = vx_json_variant_string(value);
                if (int r = parse_sha256(text, reinterpret_cast<uint8_t *>(digest.get())); r < 0)
                        return json_log(value, flags, r, "Blob entry '%s' has invalid hash: %s", key, text);
                OwnedStr k{strdup(key)};
                if (!k)
                        return oom(flags);
                if (int r = hashmap_put(m.get(), k.get(), digest.get()); r < 0)
                        return json_log(value, flags, r, "Failed to insert blob manifest entry '%s': %m", key);
                k.release();
                digest.release();
        }
        hashmap_free(*manifest);
        *manifest = m.release();
        return 0;
}

int dispatch_tmpfs_limit(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        TmpfsLimit *t = static_cast<TmpfsLimit *>(userdata);
        if (vx_json_variant_is_null(v)) {
                *t = TmpfsLimit{UINT64_MAX, UINT32_MAX, false};
                return 0;
        }
        if (int r = vx_json_dispatch_uint64(name, v, flags, &t->limit); r < 0)
                return r;
        t->is_set = true;
        return 0;
}

int dispatch_tmpfs_limit_scale(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        TmpfsLimit *t = static_cast<TmpfsLimit *>(userdata);
        if (vx_json_variant_is_null(v)) {
                *t = TmpfsLimit{UINT64_MAX, UINT32_MAX, false};
                return 0;
        }
        if (int r = vx_json_dispatch_uint32(name, v, flags, &t->limit_scale); r < 0)
                return r;
        t->is_set = true;
        return 0;
}

int dispatch_pkcs11_uri(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_checked_string(name, v, flags, userdata, pkcs11_uri_valid,
                                       "JSON field '%s' is not a valid RFC7512 PKCS#11 URI.");
}

int dispatch_pkcs11_uri_array(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        char ***dest = static_cast<char ***>(userdata);
        if (vx_json_variant_is_null(v)) {
                *dest = strv_free(*dest);
                return 0;
        }
        OwnedStrv l;
        if (vx_json_variant_is_string(v)) {
                if (!pkcs11_uri_valid(vx_json_variant_string(v)))
                        return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "JSON field '%s' is not a valid RFC7512 PKCS#11 URI.", json_field_name(name));
                if (strv_extend(inout(l), vx_json_variant_string(v)) < 0)
                        return oom(flags);
        } else if (vx_json_variant_is_array(v)) {
                for (size_t i = 0, n = vx_json_variant_elements(v); i < n; i++) {
                        vx_json_variant *e = vx_json_variant_by_index(v, i);
                        if (!vx_json_variant_is_string(e))
                                return json_log(e, flags, SYNTHETIC_ERRNO(EINVAL),
                                                "JSON array element is not a string.");
                        const char *s = vx_json_variant_string(e);
                        if (!pkcs11_uri_valid(s))
                                return json_log(e, flags, SYNTHETIC_ERRNO(EINVAL),
                                                "JSON array element in '%s' is not a valid RFC7512 PKCS#11 URI: %s",
                                                json_field_name(name), s);
                        if (strv_extend(inout(l), s) < 0)
                                return oom(flags);
                }
        } else
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL),
                                "JSON field '%s' is not a string or array of strings.", json_field_name(name));
        strv_free(*dest);
        *dest = l.release();
        return 0;
}

int dispatch_pkcs11_key_data(const char *, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        Pkcs11EncryptedKey *k = static_cast<Pkcs11EncryptedKey *>(userdata);
        return replace_secret_bytes(v, flags, &k->data, &k->size, "Failed to decode encrypted PKCS#11 key: %m");
}

int dispatch_fido2_hmac_credential(const char *, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        Fido2HmacCredential *c = static_cast<Fido2HmacCredential *>(userdata);
        return replace_secret_bytes(v, flags, &c->id, &c->size, "Failed to decode FIDO2 credential ID: %m");
}

int dispatch_fido2_hmac_salt_value(const char *, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        Fido2HmacSalt *s = static_cast<Fido2HmacSalt *>(userdata);
        return replace_secret_bytes(v, flags, &s->salt, &s->salt_size, "Failed to decode FIDO2 salt: %m");
}

int dispatch_fido2_hmac_credential_array(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags,
                                         void *userdata) {
        UserRecord *h = static_cast<UserRecord *>(userdata);
        if (!vx_json_variant_is_array(v))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an array of strings.",
                                json_field_name(name));
        for (size_t i = 0, n = vx_json_variant_elements(v); i < n; i++) {
                vx_json_variant *e = vx_json_variant_by_index(v, i);
                void *p = nullptr;
                size_t size = 0;
                if (int r = vx_json_variant_unbase64(e, &p, &size); r < 0)
                        return json_log(e, flags, r, "Failed to decode FIDO2 credential ID: %m");
                OwnedSecret<void> id{p};
                if (!GREEDY_REALLOC(&h->fido2_hmac_credential, h->n_fido2_hmac_credential + 1))
                        return oom(flags);
                h->fido2_hmac_credential[h->n_fido2_hmac_credential++] = Fido2HmacCredential{id.release(), size};
        }
        return 0;
}

void pkcs11_encrypted_key_done(Pkcs11EncryptedKey *k) {
        erase_and_free(k->data);
        free(k->uri);
        erase_and_free(k->hashed_password);
}

void fido2_hmac_salt_done(Fido2HmacSalt *s) {
        erase_and_free(s->credential.id);
        erase_and_free(s->salt);
        erase_and_free(s->hashed_password);
}

void recovery_key_done(RecoveryKey *k) {
        free(k->type);
        erase_and_free(k->hashed_password);
}

constexpr vx_json_dispatch_field pkcs11_key_fields[] = {
        {"uri", VX_JSON_VARIANT_STRING, dispatch_pkcs11_uri, offsetof(Pkcs11EncryptedKey, uri), VX_JSON_MANDATORY},
        {"data", VX_JSON_VARIANT_STRING, dispatch_pkcs11_key_data, 0, VX_JSON_MANDATORY},
        {"hashedPassword", VX_JSON_VARIANT_STRING, dispatch_secret_string,
         offsetof(Pkcs11EncryptedKey, hashed_password), VX_JSON_MANDATORY},
        {},
};

constexpr vx_json_dispatch_field fido2_salt_fields[] = {
        {"credential", VX_JSON_VARIANT_STRING, dispatch_fido2_hmac_credential, offsetof(Fido2HmacSalt, credential),
         VX_JSON_MANDATORY},
        {"salt", VX_JSON_VARIANT_STRING, dispatch_fido2_hmac_salt_value, 0, VX_JSON_MANDATORY},
        {"hashedPassword", VX_JSON_VARIANT_STRING, dispatch_secret_string, offsetof(Fido2HmacSalt, hashed_password),
         VX_JSON_MANDATORY},
        {"up", VX_JSON_VARIANT_BOOLEAN, vx_json_dispatch_tristate, offsetof(Fido2HmacSalt, up), 0},
        {"uv", VX_JSON_VARIANT_BOOLEAN, vx_json_dispatch_tristate, offsetof(Fido2HmacSalt, uv), 0},
        {"clientPin", VX_JSON_VARIANT_BOOLEAN, vx_json_dispatch_tristate, offsetof(Fido2HmacSalt, client_pin), 0},
        {},
};

constexpr vx_json_dispatch_field recovery_key_fields[] = {
        {"type", VX_JSON_VARIANT_STRING, vx_json_dispatch_string, offsetof(RecoveryKey, type), VX_JSON_MANDATORY},
        {"hashedPassword", VX_JSON_VARIANT_STRING, dispatch_secret_string, offsetof(RecoveryKey, hashed_password),
         VX_JSON_MANDATORY},
        {},
};

// Appends one element per array entry; a refused entry is freed, those before it stay.
template <class T, T *UserRecord::*array, size_t UserRecord::*count, void (*done)(T *)>
int dispatch_element_array(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata,
                           const vx_json_dispatch_field *table, T initial) {
        UserRecord *h = static_cast<UserRecord *>(userdata);
        if (!vx_json_variant_is_array(v))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an array of objects.",
                                json_field_name(name));
        for (size_t i = 0, n = vx_json_variant_elements(v); i < n; i++) {
                vx_json_variant *e = vx_json_variant_by_index(v, i);
                if (!vx_json_variant_is_object(e))
                        return json_log(e, flags, SYNTHETIC_ERRNO(EINVAL), "JSON array element is not an object.");
                if (!GREEDY_REALLOC(&(h->*array), h->*count + 1))
                        return oom(flags);
                T *slot = h->*array + h->*count;
                *slot = initial;
                if (int r = vx_json_dispatch(e, table, flags, slot); r < 0) {
                        done(slot);
                        return r;
                }
                h->*count += 1;
        }
        return 0;
}

int dispatch_pkcs11_key(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_element_array<Pkcs11EncryptedKey, &UserRecord::pkcs11_encrypted_key,
                                      &UserRecord::n_pkcs11_encrypted_key, pkcs11_encrypted_key_done>(
                name, v, flags, userdata, pkcs11_key_fields, Pkcs11EncryptedKey{});
}

int dispatch_fido2_hmac_salt(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        Fido2HmacSalt initial{};
        initial.uv = initial.up = initial.client_pin = -1;
        return dispatch_element_array<Fido2HmacSalt, &UserRecord::fido2_hmac_salt, &UserRecord::n_fido2_hmac_salt,
                                      fido2_hmac_salt_done>(name, v, flags, userdata, fido2_salt_fields, initial);
}

int dispatch_recovery_key(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_element_array<RecoveryKey, &UserRecord::recovery_key, &UserRecord::n_recovery_key,
                                      recovery_key_done>(name, v, flags, userdata, recovery_key_fields, RecoveryKey{});
}

#define UR(member) offsetof(UserRecord, member)
constexpr int64_t ANY = _VX_JSON_VARIANT_TYPE_INVALID;
constexpr int64_t STRING = VX_JSON_VARIANT_STRING, ARRAY = VX_JSON_VARIANT_ARRAY, OBJECT = VX_JSON_VARIANT_OBJECT,
                  UNSIGNED = VX_JSON_VARIANT_UNSIGNED, BOOLEAN = VX_JSON_VARIANT_BOOLEAN;
constexpr vx_json_dispatch_flags SAFE = VX_JSON_STRICT, RELAX = VX_JSON_RELAX;

constexpr vx_json_dispatch_field secret_fields[] = {
        {"password", ANY, dispatch_secret_strv, UR(password), 0},
        {"tokenPin", ANY, dispatch_secret_strv, UR(token_pin), 0},
        {"pkcs11Pin", ANY, dispatch_secret_strv, UR(token_pin), 0},
        {"pkcs11ProtectedAuthenticationPathPermitted", BOOLEAN, vx_json_dispatch_tristate,
         UR(pkcs11_protected_authentication_path_permitted), 0},
        {"fido2UserPresencePermitted", BOOLEAN, vx_json_dispatch_tristate, UR(fido2_user_presence_permitted), 0},
        {"fido2UserVerificationPermitted", BOOLEAN, vx_json_dispatch_tristate, UR(fido2_user_verification_permitted),
         0},
        {},
};

constexpr vx_json_dispatch_field privileged_fields[] = {
        {"passwordHint", STRING, dispatch_secret_string, UR(password_hint), 0},
        {"hashedPassword", ANY, dispatch_secret_strv, UR(hashed_password), SAFE},
        {"sshAuthorizedKeys", ANY, dispatch_secret_strv, UR(ssh_authorized_keys), 0},
        {"pkcs11EncryptedKey", ARRAY, dispatch_pkcs11_key, 0, 0},
        {"fido2HmacSalt", ARRAY, dispatch_fido2_hmac_salt, 0, 0},
        {"recoveryKey", ARRAY, dispatch_recovery_key, 0, 0},
        {},
};

// The sections' own values are not secret as a whole, but they hold the secrets: marking them
// makes the JSON layer erase them when the last reference goes.
int dispatch_secret(const char *, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        vx_json_variant_sensitive(v);
        return vx_json_dispatch(v, secret_fields, flags, userdata);
}

int dispatch_privileged(const char *, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        vx_json_variant_sensitive(v);
        return vx_json_dispatch(v, privileged_fields, flags, userdata);
}

constexpr vx_json_dispatch_field regular_fields[] = {
        {"userName", STRING, json_dispatch_user_group_name, UR(user_name), RELAX},
        {"aliases", ARRAY, json_dispatch_user_group_list, UR(aliases), RELAX},
        {"realm", STRING, json_dispatch_realm, UR(realm), 0},
        {"uuid", STRING, vx_json_dispatch_id128, UR(uuid), 0},
        {"blobDirectory", STRING, json_dispatch_path, UR(blob_directory), SAFE},
        {"blobManifest", OBJECT, dispatch_blob_manifest, UR(blob_manifest), 0},
        {"realName", STRING, json_dispatch_gecos, UR(real_name), 0},
        {"emailAddress", STRING, vx_json_dispatch_string, UR(email_address), SAFE},
        {"iconName", STRING, vx_json_dispatch_string, UR(icon_name), SAFE},
        {"location", STRING, vx_json_dispatch_string, UR(location), 0},
        {"disposition", STRING, json_dispatch_user_disposition, UR(disposition), 0},
        {"lastChangeUSec", ANY, vx_json_dispatch_uint64, UR(last_change_usec), 0},
        {"lastPasswordChangeUSec", ANY, vx_json_dispatch_uint64, UR(last_password_change_usec), 0},
        {"shell", STRING, json_dispatch_filename_or_path, UR(shell), 0},
        {"umask", UNSIGNED, json_dispatch_umask, UR(umask), 0},
        {"environment", ARRAY, json_dispatch_strv_environment, UR(environment), 0},
        {"timeZone", STRING, vx_json_dispatch_string, UR(time_zone), SAFE},
        {"preferredLanguage", STRING, json_dispatch_locale, UR(preferred_language), 0},
        {"additionalLanguages", ARRAY, json_dispatch_locales, UR(additional_languages), 0},
        {"niceLevel", ANY, json_dispatch_nice, UR(nice_level), 0},
        {"resourceLimits", ANY, json_dispatch_rlimits, UR(resource_limits), 0},
        {"locked", BOOLEAN, vx_json_dispatch_tristate, UR(locked), 0},
        {"notBeforeUSec", ANY, vx_json_dispatch_uint64, UR(not_before_usec), 0},
        {"notAfterUSec", ANY, vx_json_dispatch_uint64, UR(not_after_usec), 0},
        {"storage", STRING, json_dispatch_user_storage, UR(storage), 0},
        {"diskSize", ANY, vx_json_dispatch_uint64, UR(disk_size), 0},
        {"diskSizeRelative", ANY, vx_json_dispatch_uint64, UR(disk_size_relative), 0},
        {"skeletonDirectory", STRING, json_dispatch_path, UR(skeleton_directory), SAFE},
        {"accessMode", UNSIGNED, json_dispatch_access_mode, UR(access_mode), 0},
        {"tasksMax", UNSIGNED, json_dispatch_tasks_or_memory_max, UR(tasks_max), 0},
        {"memoryHigh", UNSIGNED, json_dispatch_tasks_or_memory_max, UR(memory_high), 0},
        {"memoryMax", UNSIGNED, json_dispatch_tasks_or_memory_max, UR(memory_max), 0},
        {"cpuWeight", UNSIGNED, json_dispatch_weight, UR(cpu_weight), 0},
        {"ioWeight", UNSIGNED, json_dispatch_weight, UR(io_weight), 0},
        {"mountNoDevices", BOOLEAN, vx_json_dispatch_stdbool, UR(nodev), 0},
        {"mountNoSuid", BOOLEAN, vx_json_dispatch_stdbool, UR(nosuid), 0},
        {"mountNoExecute", BOOLEAN, vx_json_dispatch_stdbool, UR(noexec), 0},
        {"cifsDomain", STRING, vx_json_dispatch_string, UR(cifs_domain), SAFE},
        {"cifsUserName", STRING, vx_json_dispatch_string, UR(cifs_user_name), SAFE},
        {"cifsService", STRING, vx_json_dispatch_string, UR(cifs_service), SAFE},
        {"cifsExtraMountOptions", STRING, vx_json_dispatch_string, UR(cifs_extra_mount_options), 0},
        {"imagePath", STRING, json_dispatch_path, UR(image_path), SAFE},
        {"homeDirectory", STRING, json_dispatch_home_directory, UR(home_directory), 0},
        {"uid", UNSIGNED, vx_json_dispatch_uid_gid, UR(uid), 0},
        {"gid", UNSIGNED, vx_json_dispatch_uid_gid, UR(gid), 0},
        {"memberOf", ARRAY, json_dispatch_user_group_list, UR(member_of), RELAX},
        {"capabilityBoundingSet", ARRAY, vx_json_dispatch_strv, UR(capability_bounding_set), SAFE},
        {"capabilityAmbientSet", ARRAY, vx_json_dispatch_strv, UR(capability_ambient_set), SAFE},
        {"fileSystemType", STRING, vx_json_dispatch_string, UR(file_system_type), SAFE},
        {"partitionUuid", STRING, vx_json_dispatch_id128, UR(partition_uuid), 0},
        {"luksUuid", STRING, vx_json_dispatch_id128, UR(luks_uuid), 0},
        {"fileSystemUuid", STRING, vx_json_dispatch_id128, UR(file_system_uuid), 0},
        {"luksDiscard", ANY, vx_json_dispatch_tristate, UR(luks_discard), 0},
        {"luksOfflineDiscard", ANY, vx_json_dispatch_tristate, UR(luks_offline_discard), 0},
        {"luksCipher", STRING, vx_json_dispatch_string, UR(luks_cipher), SAFE},
        {"luksCipherMode", STRING, vx_json_dispatch_string, UR(luks_cipher_mode), SAFE},
        {"luksVolumeKeySize", ANY, vx_json_dispatch_uint64, UR(luks_volume_key_size), 0},
        {"luksPbkdfHashAlgorithm", STRING, vx_json_dispatch_string, UR(luks_pbkdf_hash_algorithm), SAFE},
        {"luksPbkdfType", STRING, vx_json_dispatch_string, UR(luks_pbkdf_type), SAFE},
        {"luksPbkdfForceIterations", ANY, vx_json_dispatch_uint64, UR(luks_pbkdf_force_iterations), 0},
        {"luksPbkdfTimeCostUSec", ANY, vx_json_dispatch_uint64, UR(luks_pbkdf_time_cost_usec), 0},
        {"luksPbkdfMemoryCost", ANY, vx_json_dispatch_uint64, UR(luks_pbkdf_memory_cost), 0},
        {"luksPbkdfParallelThreads", ANY, vx_json_dispatch_uint64, UR(luks_pbkdf_parallel_threads), 0},
        {"luksSectorSize", ANY, vx_json_dispatch_uint64, UR(luks_sector_size), 0},
        {"luksExtraMountOptions", STRING, vx_json_dispatch_string, UR(luks_extra_mount_options), 0},
        {"dropCaches", BOOLEAN, vx_json_dispatch_tristate, UR(drop_caches), 0},
        {"autoResizeMode", ANY, dispatch_auto_resize_mode, UR(auto_resize_mode), 0},
        {"rebalanceWeight", ANY, dispatch_rebalance_weight, UR(rebalance_weight), 0},
        {"service", STRING, vx_json_dispatch_string, UR(service), SAFE},
        {"rateLimitIntervalUSec", ANY, vx_json_dispatch_uint64, UR(ratelimit_interval_usec), 0},
        {"rateLimitBurst", ANY, vx_json_dispatch_uint64, UR(ratelimit_burst), 0},
        {"enforcePasswordPolicy", BOOLEAN, vx_json_dispatch_tristate, UR(enforce_password_policy), 0},
        {"autoLogin", BOOLEAN, vx_json_dispatch_tristate, UR(auto_login), 0},
        {"preferredSessionType", STRING, vx_json_dispatch_string, UR(preferred_session_type), SAFE},
        {"preferredSessionLauncher", STRING, vx_json_dispatch_string, UR(preferred_session_launcher), SAFE},
        {"stopDelayUSec", ANY, vx_json_dispatch_uint64, UR(stop_delay_usec), 0},
        {"killProcesses", BOOLEAN, vx_json_dispatch_tristate, UR(kill_processes), 0},
        {"passwordChangeMinUSec", ANY, vx_json_dispatch_uint64, UR(password_change_min_usec), 0},
        {"passwordChangeMaxUSec", ANY, vx_json_dispatch_uint64, UR(password_change_max_usec), 0},
        {"passwordChangeWarnUSec", ANY, vx_json_dispatch_uint64, UR(password_change_warn_usec), 0},
        {"passwordChangeInactiveUSec", ANY, vx_json_dispatch_uint64, UR(password_change_inactive_usec), 0},
        {"passwordChangeNow", BOOLEAN, vx_json_dispatch_tristate, UR(password_change_now), 0},
        // Typed by its validator: a lone URI string is taken as a one-element list.
        {"pkcs11TokenUri", ANY, dispatch_pkcs11_uri_array, UR(pkcs11_token_uri), 0},
        {"fido2HmacCredential", ARRAY, dispatch_fido2_hmac_credential_array, 0, 0},
        {"recoveryKeyType", ARRAY, vx_json_dispatch_strv, UR(recovery_key_type), 0},
        {"selfModifiableFields", ARRAY, vx_json_dispatch_strv, UR(self_modifiable_fields), SAFE},
        {"selfModifiableBlobs", ARRAY, vx_json_dispatch_strv, UR(self_modifiable_blobs), SAFE},
        {"selfModifiablePrivileged", ARRAY, vx_json_dispatch_strv, UR(self_modifiable_privileged), SAFE},
        {"tmpLimit", ANY, dispatch_tmpfs_limit, UR(tmp_limit), 0},
        {"tmpLimitScale", ANY, dispatch_tmpfs_limit_scale, UR(tmp_limit), 0},
        {"devShmLimit", ANY, dispatch_tmpfs_limit, UR(dev_shm_limit), 0},
        {"devShmLimitScale", ANY, dispatch_tmpfs_limit_scale, UR(dev_shm_limit), 0},
        {"secret", OBJECT, dispatch_secret, 0, 0},
        {"privileged", OBJECT, dispatch_privileged, 0, 0},
        {"perMachine", ARRAY, nullptr, 0, 0},
        {"binding", OBJECT, nullptr, 0, 0},
        {"status", OBJECT, nullptr, 0, 0},
        {"signature", ARRAY, nullptr, 0, 0},
        {},
};

constexpr std::string_view section_keys[] = {"secret", "privileged", "perMachine", "binding", "status", "signature"};

constexpr bool name_in(const char *name, std::initializer_list<std::string_view> names) {
        for (std::string_view n : names)
                if (n == name)
                        return true;
        return false;
}

constexpr bool is_section_key(std::string_view name) {
        for (std::string_view n : section_keys)
                if (n == name)
                        return true;
        return false;
}

// Regular fields that identify the account or its owner and so never vary between machines.
constexpr bool per_machine_refused(const char *name) {
        return is_section_key(name) ||
               name_in(name,
                       {"userName", "aliases", "realm", "uuid", "realName", "emailAddress", "disposition",
                        "lastChangeUSec", "lastPasswordChangeUSec", "homeDirectory", "service", "recoveryKeyType"});
}

constexpr size_t count_per_machine() {
        size_t n = 0;
        for (const auto &f : regular_fields)
                if (f.name && !per_machine_refused(f.name))
                        n++;
        return n;
}

constexpr auto per_machine_fields = [] {
        std::array<vx_json_dispatch_field, 4 + count_per_machine() + 1> t{};
        t[0] = {"matchMachineId", ANY, nullptr, 0, 0};
        t[1] = {"matchNotMachineId", ANY, nullptr, 0, 0};
        t[2] = {"matchHostname", ANY, nullptr, 0, 0};
        t[3] = {"matchNotHostname", ANY, nullptr, 0, 0};
        size_t i = 4;
        for (const auto &f : regular_fields)
                if (f.name && !per_machine_refused(f.name))
                        t[i++] = f;
        return t;
}();
static_assert(per_machine_fields.size() == 4 + 80 + 1);

constexpr auto binding_fields = [] {
        std::array<vx_json_dispatch_field, 13 + 1> t{};
        size_t i = 0;
        for (const auto &f : regular_fields)
                if (f.name && name_in(f.name, {"blobDirectory", "imagePath", "homeDirectory", "partitionUuid",
                                               "luksUuid", "fileSystemUuid", "uid", "gid", "storage", "fileSystemType",
                                               "luksCipher", "luksCipherMode", "luksVolumeKeySize"}))
                        t[i++] = f;
        for (auto &f : t)
                if (f.name && std::string_view(f.name) == "imagePath")
                        f = {"imagePath", STRING, json_dispatch_image_path, UR(image_path), 0};
        return t;
}();
static_assert(binding_fields[12].name && !binding_fields[13].name);

constexpr vx_json_dispatch_field status_fields[] = {
        {"diskUsage", ANY, vx_json_dispatch_uint64, UR(disk_usage), 0},
        {"diskFree", ANY, vx_json_dispatch_uint64, UR(disk_free), 0},
        {"diskSize", ANY, vx_json_dispatch_uint64, UR(disk_size), 0},
        {"diskCeiling", ANY, vx_json_dispatch_uint64, UR(disk_ceiling), 0},
        {"diskFloor", ANY, vx_json_dispatch_uint64, UR(disk_floor), 0},
        {"state", STRING, vx_json_dispatch_string, UR(state), SAFE},
        {"service", STRING, vx_json_dispatch_string, UR(service), SAFE},
        {"signedLocally", ANY, vx_json_dispatch_tristate, UR(signed_locally), 0},
        {"goodAuthenticationCounter", ANY, vx_json_dispatch_uint64, UR(good_authentication_counter), 0},
        {"badAuthenticationCounter", ANY, vx_json_dispatch_uint64, UR(bad_authentication_counter), 0},
        {"lastGoodAuthenticationUSec", ANY, vx_json_dispatch_uint64, UR(last_good_authentication_usec), 0},
        {"lastBadAuthenticationUSec", ANY, vx_json_dispatch_uint64, UR(last_bad_authentication_usec), 0},
        {"rateLimitBeginUSec", ANY, vx_json_dispatch_uint64, UR(ratelimit_begin_usec), 0},
        {"rateLimitCount", ANY, vx_json_dispatch_uint64, UR(ratelimit_count), 0},
        {"removable", BOOLEAN, vx_json_dispatch_tristate, UR(removable), 0},
        {"accessMode", UNSIGNED, json_dispatch_access_mode, UR(access_mode), 0},
        {"fileSystemType", STRING, vx_json_dispatch_string, UR(file_system_type), SAFE},
        {"fallbackShell", STRING, json_dispatch_filename_or_path, UR(fallback_shell), 0},
        {"fallbackHomeDirectory", STRING, json_dispatch_home_directory, UR(fallback_home_directory), 0},
        {"useFallback", BOOLEAN, vx_json_dispatch_stdbool, UR(use_fallback), 0},
        {},
};
#undef UR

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
                if (r = vx_json_dispatch(e, per_machine_fields.data(), flags, h); r < 0)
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

DEFINE_STRING_TABLE_LOOKUP(user_storage, UserStorage, user_storage_table)
DEFINE_STRING_TABLE_LOOKUP(user_disposition, UserDisposition, user_disposition_table)
DEFINE_STRING_TABLE_LOOKUP(auto_resize_mode, AutoResizeMode, auto_resize_mode_table)

int json_dispatch_realm(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        assert_return(v, -EINVAL);
        assert_se(userdata);
        char **realm = static_cast<char **>(userdata);
        if (vx_json_variant_is_null(v)) {
                *realm = mfree(*realm);
                return 0;
        }
        if (!vx_json_variant_is_string(v))
                return not_a_string(v, name, flags);
        const char *s = vx_json_variant_string(v);
        int r = dns_name_concat(s, nullptr, DnsLabelFlags(0), nullptr);
        if (r == -EINVAL)
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not a valid DNS domain.",
                                json_field_name(name));
        if (r < 0)
                return json_log(v, flags, r, "Failed to check if JSON field '%s' is a valid DNS domain.",
                                json_field_name(name));
        if (free_and_strdup(realm, s) < 0)
                return oom(flags);
        return 0;
}

int json_dispatch_gecos(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        assert_return(v, -EINVAL);
        assert_se(userdata);
        char **gecos = static_cast<char **>(userdata);
        if (vx_json_variant_is_null(v)) {
                *gecos = mfree(*gecos);
                return 0;
        }
        if (!vx_json_variant_is_string(v))
                return not_a_string(v, name, flags);
        const char *s = vx_json_variant_string(v);
        char *copy;
        if (valid_gecos(s))
                copy = strdup(s);
        else {
                json_log_full(v, LOG_DEBUG, 0, "JSON field '%s' is not a valid GECOS compatible string, mangling.",
                              json_field_name(name));
                copy = mangle_gecos(s);
        }
        if (!copy)
                return oom(flags);
        free(*gecos);
        *gecos = copy;
        return 0;
}

int json_dispatch_user_disposition(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        assert_return(v, -EINVAL);
        assert_se(userdata);
        return dispatch_enum<UserDisposition, user_disposition_from_string, _USER_DISPOSITION_INVALID>(name, v, flags,
                                                                                                       userdata);
}

int json_dispatch_user_group_list(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        assert_return(v, -EINVAL);
        assert_se(userdata);
        char ***list = static_cast<char ***>(userdata);
        if (!vx_json_variant_is_array(v))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an array of strings.",
                                json_field_name(name));
        OwnedStrv l;
        for (size_t i = 0, n = vx_json_variant_elements(v); i < n; i++) {
                vx_json_variant *e = vx_json_variant_by_index(v, i);
                if (!vx_json_variant_is_string(e))
                        return json_log(e, flags, SYNTHETIC_ERRNO(EINVAL), "JSON array element is not a string.");
                const char *s = vx_json_variant_string(e);
                if (!valid_user_group_name(s, (flags & VX_JSON_RELAX) ? VALID_USER_RELAX : ValidUserFlags(0)))
                        return json_log(e, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "JSON array element is not a valid user/group name: %s", s);
                if (strv_extend(inout(l), s) < 0)
                        return oom(flags);
        }
        if (int r = strv_extend_strv(list, l.get(), true); r < 0)
                return json_log(v, flags, r, "Failed to merge user/group arrays: %m");
        return 0;
}

bool suitable_blob_filename(const char *name) {
        return filename_is_valid(name) && name[0] != '.' &&
               name[strspn(name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~")] == 0;
}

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
        if (int r = vx_json_dispatch(h->json, regular_fields, flags | VX_JSON_ALLOW_EXTENSIONS, h); r < 0)
                return r;
        if (int r = dispatch_per_machine(h, h->json, flags); r < 0)
                return r;
        if (int r = dispatch_this_machine(h, h->json, "binding", binding_fields.data(), flags); r < 0)
                return r;
        if (int r = dispatch_this_machine(h, h->json, "status", status_fields, flags); r < 0)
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
