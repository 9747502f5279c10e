// User records: the field validators and the dispatch tables of every section.
#include "user-record-internal.h"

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
#include "json-util.h"
#include "locale-util.h"
#include "memory-util.h"
#include "path-util.h"
#include "pkcs11-util.h"
#include "sha256.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"

// Turns the JSON form of a user record into the members of a UserRecord. The tables pair a key
// with an expected JSON type, a handler and a byte offset; a handler gets the JSON value plus the
// address at that offset, checks the value and stores it there, while offset 0 stands for the
// whole structure where a handler needs several members. The secret and privileged sections are
// reached through handlers in the regular table, and the perMachine and binding tables are derived
// from that same table at compile time. The offsets come from offsetof, which is why a standard
// layout is demanded here.
static_assert(std::is_standard_layout_v<UserRecord>);

namespace {
using user_record_tables::fido2_hmac_salt_done;
using user_record_tables::pkcs11_encrypted_key_done;
using user_record_tables::recovery_key_done;

// The position of a string is the numeric value of its enumerator, so the order here must follow
// the enum: "classic" belongs to value 0, "cifs" to value 5. The array size comes from the enum as
// well, so an enumerator added without a string leaves a null entry at the end rather than a
// compile error.
constexpr const char *const user_storage_table[_USER_STORAGE_MAX] = {
        "classic", "luks", "directory", "subvolume", "fscrypt", "cifs",
};
constexpr const char *const user_disposition_table[_USER_DISPOSITION_MAX] = {
        "intrinsic", "system", "dynamic", "regular", "container", "foreign", "reserved",
};
// These names are spelt with dashes, and dispatch_auto_resize_mode looks a string up exactly as
// given, so "shrink-and-grow" is found while "shrink_and_grow" is refused. The JSON booleans that
// field also accepts are mapped in the handler and need no entry here.
constexpr const char *const auto_resize_mode_table[_AUTO_RESIZE_MODE_MAX] = {
        "off",
        "grow",
        "shrink-and-grow",
};

// Returns null so that freeing and clearing fit in one assignment, as in *s = mfree(*s). That
// keeps a member from pointing at freed memory after a reset.
template <class T>
T *mfree(T *p) {
        free(p);
        return nullptr;
}

// Shared exit for a failed allocation: it logs at the level derived from the flags and passes on
// the result of log_oom_internal, so handlers can simply return it.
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
        // The address given is that of the char pointer member, not of the string, so the pointer
        // itself can be replaced.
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
        // The character check applies only when the strict flag is set, so a password or PIN
        // without it may hold any characters. Table entries ask for the check with SAFE.
        if ((flags & VX_JSON_STRICT) && !string_is_safe(t))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL),
                                "JSON field '%s' contains unsafe characters, refusing.", json_field_name(name));
        // The new copy is made before the old secret goes, so running out of memory leaves the
        // member as it was. A plain free-and-duplicate helper would not do here, since the old
        // bytes have to be overwritten before the memory is released.
        char *copy = strdup(t);
        if (!copy)
                return oom(flags);
        erase_and_free(*s);
        *s = copy;
        return 0;
}

// Accepts either one string or an array of strings and always stores a vector: "abc" becomes a
// vector of one, ["a","b"] a vector of two. The whole new vector is built aside and swapped in at
// the end, so a bad element keeps the old secrets, and the owner erases the copies made so far.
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
        // One slot more than there are strings, for the terminating null. The zeroed memory
        // matters too: at any point of the loop the slots not yet filled are null, so the owner
        // can free a half-built vector. An empty array gives a vector holding just the terminator,
        // not a null pointer.
        OwnedStrvErase l{static_cast<char **>(calloc(n + 1, sizeof(char *)))};
        if (!l)
                return oom(flags);
        for (size_t i = 0; i < n; i++) {
                // A lone string stands in as its own first element, which lets both forms share
                // the checks below.
                vx_json_variant *e = single ? v : vx_json_variant_by_index(v, i);
                if (!vx_json_variant_is_string(e))
                        return json_log(e, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "JSON field '%s' is not an array of strings.", json_field_name(name));
                const char *t = vx_json_variant_string(e);
                if ((flags & VX_JSON_STRICT) && !string_is_safe(t))
                        return json_log(e, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "JSON field '%s' contains unsafe characters, refusing.", json_field_name(name));
                // Stored straight into the owned vector, so that an early return further on also
                // erases this copy.
                if (!(l.get()[i] = strdup(t)))
                        return oom(flags);
        }
        // Nothing can fail from here on, so the old vector is erased only once its replacement is
        // complete.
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
        // Decoding goes into local variables first; writing directly to the destination would lose
        // the old pointer before it could be erased.
        if (int r = vx_json_variant_unbase64(v, &p, &n); r < 0)
                return json_log(v, flags, r, "%s", message);
        erase_and_free(*data);
        *data = p;
        *size = n;
        return 0;
}

// INT_MAX serves as the value for "not set", which cannot clash with a real level since those run
// from -20 to 19. For example 19 is stored, while 20 and -21 are refused with ERANGE.
int json_dispatch_nice(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        int *nl = static_cast<int *>(userdata);
        if (vx_json_variant_is_null(v)) {
                *nl = INT_MAX;
                return 0;
        }
        if (!vx_json_variant_is_integer(v))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an integer.",
                                json_field_name(name));
        // Kept in 64 bits until the range check has passed; narrowing to int first could turn a
        // huge number into one that looks valid.
        int64_t m = vx_json_variant_integer(v);
        if (m < -20 || m > 19)
                return json_log(v, flags, SYNTHETIC_ERRNO(ERANGE), "JSON field '%s' is not a valid nice level.",
                                json_field_name(name));
        *nl = static_cast<int>(m);
        return 0;
}

// An unlimited value is written as JSON null and becomes RLIM_INFINITY. It serves the "cur" and
// "max" members of a limit alike, with the name passed in used only for messages.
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
        // On 64-bit Linux this number is the bit pattern of RLIM_INFINITY, so accepting it would
        // let a plain number mean "no limit". Null is the one spelling for that.
        if (w == UINT64_MAX)
                return json_log(v, flags, SYNTHETIC_ERRNO(ERANGE), "Resource limit value '%s' is out of range.",
                                json_field_name(name));
        *ret = static_cast<rlim_t>(w);
        return 0;
}

// The destination is an array of pointers indexed by resource number, where a null pointer means
// the record says nothing about that limit. A resource absent from the object keeps its earlier
// value. Entries are applied as they are read, so those before a refused one remain in place.
int json_dispatch_rlimits(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        struct rlimit **limits = static_cast<struct rlimit **>(userdata);
        if (vx_json_variant_is_null(v)) {
                // Null for the field as a whole drops every limit, unlike null inside "cur" or
                // "max", which sets that half to unlimited.
                for (size_t i = 0; i < _RLIMIT_MAX; i++)
                        limits[i] = mfree(limits[i]);
                return 0;
        }
        if (!vx_json_variant_is_object(v))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an object.",
                                json_field_name(name));
        size_t n = vx_json_variant_elements(v);
        // An object is walked as a flat list, with a key at each even index and its value right
        // after it. One limit therefore gives n = 2 and a single pass; the i + 1 < n test keeps
        // the value index within the list.
        for (size_t i = 0; i + 1 < n; i += 2) {
                const char *key = vx_json_variant_string(vx_json_variant_by_index(v, i));
                vx_json_variant *value = vx_json_variant_by_index(v, i + 1);
                // startswith yields the text after the prefix, or null if the prefix is absent.
                // "RLIMIT_NOFILE" is thus looked up as "NOFILE", while a bare "NOFILE" ends up as
                // -EINVAL and is reported as unknown.
                const char *p = startswith(key, "RLIMIT_");
                int l = p ? rlimit_from_string(p) : -EINVAL;
                if (l < 0)
                        return json_log(v, flags, SYNTHETIC_ERRNO(l), "Resource limit '%s' not known.", key);
                if (!vx_json_variant_is_object(value))
                        return json_log(value, flags, SYNTHETIC_ERRNO(EINVAL), "Resource limit '%s' has invalid value.",
                                        key);
                // Callers match on this text, so its wording stays as it is.
                if (vx_json_variant_elements(value) != 4)
                        return json_log(value, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "Resource limit '%s' value is does not have two fields as expected.", key);
                // Four elements are two keys with their values, so once "cur" and "max" have both
                // been found there is no room for a further key.
                vx_json_variant *cur = vx_json_variant_by_key(value, "cur");
                if (!cur)
                        return json_log(value, flags, SYNTHETIC_ERRNO(EINVAL), "Resource limit '%s' lacks 'cur' field.",
                                        key);
                vx_json_variant *max = vx_json_variant_by_key(value, "max");
                if (!max)
                        return json_log(value, flags, SYNTHETIC_ERRNO(EINVAL), "Resource limit '%s' lacks 'max' field.",
                                        key);
                // Both halves are parsed into a local first, so that a bad "max" does not leave a
                // stored limit with only "cur" changed.
                struct rlimit rl {};
                if (int r = json_dispatch_rlimit_value("cur", cur, flags, &rl.rlim_cur); r < 0)
                        return r;
                if (int r = json_dispatch_rlimit_value("max", max, flags, &rl.rlim_max); r < 0)
                        return r;
                // An existing allocation is reused, so setting the same resource again overwrites
                // it in place. Allocation waits until the values are known to be good, so a
                // refused entry does not create a limit.
                if (!limits[l] && !(limits[l] = malloc_array<struct rlimit>(1)))
                        return oom(flags);
                *limits[l] = rl;
        }
        return 0;
}

// A list of self-modifiable names: an empty one allows nothing, unlike a missing one (which gives the
// defaults), so it is kept as an empty vector.
int dispatch_self_modifiable(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        // The library function does the type checks and the storing; all that is left to handle
        // below is the empty list.
        if (int r = vx_json_dispatch_strv(name, v, flags, userdata); r < 0)
                return r;
        char ***dest = static_cast<char ***>(userdata);
        // A null pointer at this stage can stem from JSON null or from an empty array, and the
        // type of v tells them apart. With [] the member becomes a vector holding only its
        // terminator, with null it stays a null pointer.
        if (!*dest && vx_json_variant_is_array(v)) {
                *dest = strv_copy_n(nullptr, 0);
                if (!*dest)
                        return oom(flags);
        }
        return 0;
}

// Shared by the umask and the access mode, which differ in their upper limit and message. The
// message needs two %s, first for the field name and then for the ellipsis in the range. A mode
// with all bits set stands for "not set"; it is above both limits, so no accepted value can equal
// it.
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
        // Compared as a 64-bit number before the cast, because narrowing first would let a large
        // value wrap into range. JSON numbers are decimal: a umask of 022 arrives as 18, and 511
        // is the largest one taken, being 0777.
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

// Allows three more bits than the umask, for set-user-ID, set-group-ID and sticky: up to 07777,
// which is 4095 in decimal.
int json_dispatch_access_mode(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_mode(name, v, flags, userdata, 07777, "JSON field '%s' outside of valid range 0%s07777.");
}

// Both bounds are inclusive. UINT64_MAX is what null stores, so a caller's max has to stay below
// it, or a number given in the record could not be told from a missing one.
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
        // The upper bound stops one short of UINT64_MAX, which is reserved for "not set", and zero
        // is refused.
        return dispatch_ranged_uint64(name, v, flags, userdata, 1, UINT64_MAX - 1);
}

int json_dispatch_weight(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_ranged_uint64(name, v, flags, userdata, 1, 10000);
}

// Either test is enough, so a bare file name such as "bash" passes as well as a normalized path
// such as "/bin/bash".
int json_dispatch_filename_or_path(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_checked_string(
                name, v, flags, userdata, [](const char *s) { return filename_is_valid(s) || path_is_normalized(s); },
                "JSON field '%s' is not a valid file name or normalized path.");
}

int json_dispatch_home_directory(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_checked_string(name, v, flags, userdata, valid_home,
                                       "JSON field '%s' is not a valid home directory path.");
}

// Stricter than the check behind the regular table's imagePath entry; binding_fields puts this one
// in its place. The path has to be absolute, and an empty string or the root directory itself is
// refused.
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

// All or nothing: the new list is collected in an owned vector and replaces the old one only after
// every element has passed. Unlike the single-string locale field, a lone string is not accepted
// here. An empty array leaves the member as a null pointer, since the vector is only allocated by
// the first element added.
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
                // The second attempt works on a copy, because the string belongs to the JSON value
                // and the error message below should quote it as it was written. For instance
                // "a_b" is tried as given, then as "a-b". The length does not change, so the copy
                // can be edited in place.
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

// Takes a mode name, a boolean or null. True selects the fullest mode, shrinking as well as
// growing, and false switches resizing off; null means the record makes no choice, which is kept
// distinct from off.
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

// Booleans are shorthands: true stores a weight of 100 and false stores 0. Null stores UINT64_MAX,
// meaning no choice was made, and the limit of 10000 keeps numbers from the record well away from
// that marker.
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

// Gives the Owned template a function of the signature it is instantiated with, so a manifest
// under construction is released on every early return.
Hashmap *blob_manifest_free(Hashmap *h) {
        return hashmap_free(h);
}
using OwnedManifest = Owned<Hashmap, blob_manifest_free>;

// Builds a map from file name to raw SHA-256 digest and swaps it in once all entries are good, so
// a single bad entry keeps the old manifest. Null gets no special treatment here and is refused
// like any other value that is not an object.
int dispatch_blob_manifest(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        Hashmap **manifest = static_cast<Hashmap **>(userdata);
        if (!vx_json_variant_is_object(v))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an object.",
                                json_field_name(name));
        // The hash operations chosen make the map free both its keys and its values, which is why
        // each entry needs its own heap copies of the two.
        OwnedManifest m{hashmap_new(&path_hash_ops_free_free)};
        if (!m)
                return oom(flags);
        for (size_t i = 0, n = vx_json_variant_elements(v); i + 1 < n; i += 2) {
                const char *key = vx_json_variant_string(vx_json_variant_by_index(v, i));
                vx_json_variant *value = vx_json_variant_by_index(v, i + 1);
                if (!vx_json_variant_is_string(value))
                        return json_log(value, flags, SYNTHETIC_ERRNO(EINVAL), "Blob entry '%s' has invalid hash.",
                                        key);
                // Uses the public check at the end of the code, so names starting with a dot or
                // holding characters outside its set do not get into a manifest.
                if (!suitable_blob_filename(key))
                        return json_log(value, flags, SYNTHETIC_ERRNO(EINVAL), "Blob entry '%s' has invalid filename.",
                                        key);
                // Despite the owner's type this is no string: it holds the binary digest, 32 bytes
                // with no terminator, and must not be handed to string functions.
                OwnedStr digest{malloc_array<char>(SHA256_DIGEST_SIZE)};
                if (!digest)
                        return oom(flags);
                const char *text = vx_json_variant_string(value);
                if (int r = parse_sha256(text, reinterpret_cast<uint8_t *>(digest.get())); r < 0)
                        return json_log(value, flags, r, "Blob entry '%s' has invalid hash: %s", key, text);
                OwnedStr k{strdup(key)};
                if (!k)
                        return oom(flags);
                // Until the insertion succeeds, the two local owners remain responsible for key
                // and digest, so the error return frees them.
                if (int r = hashmap_put(m.get(), k.get(), digest.get()); r < 0)
                        return json_log(value, flags, r, "Failed to insert blob manifest entry '%s': %m", key);
                // The map now holds both pointers. Without giving them up here they would be freed
                // at the end of this pass and then once more by the map.
                k.release();
                digest.release();
        }
        hashmap_free(*manifest);
        *manifest = m.release();
        return 0;
}

// This handler and dispatch_tmpfs_limit_scale are pointed at the same TmpfsLimit, one for the
// absolute size and one for the relative one. Setting one leaves the other as it was and marks the
// pair as set. Null on either key resets the pair, so the order of the keys matters when one is
// null and the other a number.
int dispatch_tmpfs_limit(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        TmpfsLimit *t = static_cast<TmpfsLimit *>(userdata);
        if (vx_json_variant_is_null(v)) {
                *t = TmpfsLimit{UINT64_MAX, UINT32_MAX, false};
                return 0;
        }
        if (int r = vx_json_dispatch_uint64(name, v, flags, &t->limit); r < 0)
                return r;
        // Reached only after a successful parse, so a refused number does not mark the limit as
        // set.
        t->is_set = true;
        return 0;
}

int dispatch_tmpfs_limit_scale(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        TmpfsLimit *t = static_cast<TmpfsLimit *>(userdata);
        if (vx_json_variant_is_null(v)) {
                *t = TmpfsLimit{UINT64_MAX, UINT32_MAX, false};
                return 0;
        }
        // The scale is a 32-bit member, so the 32-bit library handler is used, writing straight
        // into the structure.
        if (int r = vx_json_dispatch_uint32(name, v, flags, &t->limit_scale); r < 0)
                return r;
        t->is_set = true;
        return 0;
}

int dispatch_pkcs11_uri(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_checked_string(name, v, flags, userdata, pkcs11_uri_valid,
                                       "JSON field '%s' is not a valid RFC7512 PKCS#11 URI.");
}

// Accepts one URI string or an array of them and stores a vector in both cases. The new vector
// replaces the old one at the end, so one invalid URI keeps the whole previous list.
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

// Gets the whole key structure rather than one member, since pointer and size both have to be
// written; its table entry therefore carries offset 0.
int dispatch_pkcs11_key_data(const char *, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        Pkcs11EncryptedKey *k = static_cast<Pkcs11EncryptedKey *>(userdata);
        return replace_secret_bytes(v, flags, &k->data, &k->size, "Failed to decode encrypted PKCS#11 key: %m");
}

// Here the address is that of the credential nested inside a salt structure, as its table entry
// uses the offset of that member. Identifier and size are then written relative to it.
int dispatch_fido2_hmac_credential(const char *, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        Fido2HmacCredential *c = static_cast<Fido2HmacCredential *>(userdata);
        return replace_secret_bytes(v, flags, &c->id, &c->size, "Failed to decode FIDO2 credential ID: %m");
}

// Works on the enclosing salt structure, through offset 0, because the bytes and their length are
// two separate members of it.
int dispatch_fido2_hmac_salt_value(const char *, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        Fido2HmacSalt *s = static_cast<Fido2HmacSalt *>(userdata);
        return replace_secret_bytes(v, flags, &s->salt, &s->salt_size, "Failed to decode FIDO2 salt: %m");
}

// Appends to the credentials already in the record instead of replacing them, so a second dispatch
// into the same record adds up. Elements decoded before a bad one stay, and the count covers
// exactly the complete ones.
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
                // Takes ownership at once, so that a failure to grow the array below does not leak
                // the decoded bytes.
                OwnedSecret<void> id{p};
                if (!GREEDY_REALLOC(&h->fido2_hmac_credential, h->n_fido2_hmac_credential + 1))
                        return oom(flags);
                // The count goes up in the same step that fills the slot, and release hands the
                // bytes to the record. From then on they are freed with it.
                h->fido2_hmac_credential[h->n_fido2_hmac_credential++] = Fido2HmacCredential{id.release(), size};
        }
        return 0;
}

// Offsets are relative to one Pkcs11EncryptedKey, not to the record, because
// dispatch_element_array passes the array slot as the base. The empty entry at the end marks the
// end of the table. All three keys are mandatory.
constexpr vx_json_dispatch_field pkcs11_key_fields[] = {
        {"uri", VX_JSON_VARIANT_STRING, dispatch_pkcs11_uri, offsetof(Pkcs11EncryptedKey, uri), VX_JSON_MANDATORY},
        {"data", VX_JSON_VARIANT_STRING, dispatch_pkcs11_key_data, 0, VX_JSON_MANDATORY},
        {"hashedPassword", VX_JSON_VARIANT_STRING, dispatch_secret_string,
         offsetof(Pkcs11EncryptedKey, hashed_password), VX_JSON_MANDATORY},
        {},
};

// The credential entry points at a nested structure and the salt entry at the start of the
// enclosing one, to suit what their handlers cast to. The three boolean keys are optional and keep
// the starting value set by dispatch_fido2_hmac_salt if they are absent.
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
                // Growing may move the array, so the slot address is taken afterwards and anew in
                // each pass; a pointer kept from an earlier pass could be stale.
                if (!GREEDY_REALLOC(&(h->*array), h->*count + 1))
                        return oom(flags);
                // The slot lies just past the counted elements and may hold arbitrary memory.
                // Filling it first gives the handlers valid old pointers to replace and lets the
                // cleanup run even if the entry fails on its first key.
                T *slot = h->*array + h->*count;
                *slot = initial;
                if (int r = vx_json_dispatch(e, table, flags, slot); r < 0) {
                        // A failed entry may have some of its members filled already. The cleanup
                        // frees those, and since the count has not gone up, the slot is not part
                        // of the array and will be filled afresh by a later append.
                        done(slot);
                        return r;
                }
                // Counted only when complete, so code that walks the array by its count does not
                // meet a half-filled element.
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
        // Zero would read as an explicit false, so the tristates start at -1, meaning the record
        // did not say. The pointers and sizes stay zero from the initialiser above.
        initial.uv = initial.up = initial.client_pin = -1;
        return dispatch_element_array<Fido2HmacSalt, &UserRecord::fido2_hmac_salt, &UserRecord::n_fido2_hmac_salt,
                                      fido2_hmac_salt_done>(name, v, flags, userdata, fido2_salt_fields, initial);
}

int dispatch_recovery_key(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_element_array<RecoveryKey, &UserRecord::recovery_key, &UserRecord::n_recovery_key,
                                      recovery_key_done>(name, v, flags, userdata, recovery_key_fields, RecoveryKey{});
}

// Shorthand for the tables below and undefined again after the last one, so that the short name
// does not reach later code.
#define UR(member) offsetof(UserRecord, member)
// Leaves the type check to the handler. That suits fields with several accepted forms, such as a
// string or an array, or a boolean, a number or null.
constexpr int64_t ANY = _VX_JSON_VARIANT_TYPE_INVALID;
constexpr int64_t STRING = VX_JSON_VARIANT_STRING, ARRAY = VX_JSON_VARIANT_ARRAY, OBJECT = VX_JSON_VARIANT_OBJECT,
                  UNSIGNED = VX_JSON_VARIANT_UNSIGNED, BOOLEAN = VX_JSON_VARIANT_BOOLEAN;
// SAFE asks the handler for the strict character check, the same flag that dispatch_secret_string
// and dispatch_secret_strv test. RELAX is the flag json_dispatch_user_group_list tests to accept a
// wider set of names.
constexpr vx_json_dispatch_flags SAFE = VX_JSON_STRICT, RELAX = VX_JSON_RELAX;

// Two keys, "tokenPin" and "pkcs11Pin", share one member, and since the handler replaces rather
// than appends, the one handled last wins. The offsets are relative to the UserRecord, which
// dispatch_secret passes through unchanged.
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

// The three array entries have offset 0 because their handlers need the record itself, to reach
// both the array pointer and its counter. The SSH keys and the password hint go through the
// erasing handlers too, even though they are not passwords.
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
        // Marked before any field is read, so the mark is there even when the dispatch below stops
        // on an error.
        vx_json_variant_sensitive(v);
        return vx_json_dispatch(v, secret_fields, flags, userdata);
}

int dispatch_privileged(const char *, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        vx_json_variant_sensitive(v);
        // The record goes on as the base address, so values from this nested object land in the
        // same UserRecord as the regular fields.
        return vx_json_dispatch(v, privileged_fields, flags, userdata);
}

// Main table and the source of two others: an entry added here is also copied into
// per_machine_fields unless per_machine_refused names it, and the count asserted there has to be
// adjusted. Keys of whole sections come last; "secret" and "privileged" are unpacked by their
// handlers, while the other four have no handler in this table. Several keys may share an offset,
// as a limit and its scale do.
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
        {"selfModifiableFields", ARRAY, dispatch_self_modifiable, UR(self_modifiable_fields), SAFE},
        {"selfModifiableBlobs", ARRAY, dispatch_self_modifiable, UR(self_modifiable_blobs), SAFE},
        {"selfModifiablePrivileged", ARRAY, dispatch_self_modifiable, UR(self_modifiable_privileged), SAFE},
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

// Has to name the same sections as the end of regular_fields. A section missing from this list
// would be copied into the perMachine table as if it were an ordinary field.
constexpr std::string_view section_keys[] = {"secret", "privileged", "perMachine", "binding", "status", "signature"};

// Compares contents, not pointers, and can run at compile time. The name must not be null, which
// is why callers test f.name first and so skip the table terminator.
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

// The array size must be a constant before the table is filled, so the same filter runs twice:
// here to count and in per_machine_fields to copy. The two conditions have to stay alike, or the
// table would end up with gaps or overflow.
constexpr size_t count_per_machine() {
        size_t n = 0;
        for (const auto &f : regular_fields)
                if (f.name && !per_machine_refused(f.name))
                        n++;
        return n;
}

// Holds the four match keys, then the accepted regular fields in their original order, then one
// empty entry. The match keys carry neither handler nor offset here. As the entries are copied, a
// handler or flag changed in regular_fields changes here as well.
constexpr auto per_machine_fields = [] {
        // Value-initialised, so the one element that is not written below stays empty and ends the
        // table.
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
// Four match keys, 80 copied fields and the terminator make 85. The number is spelt out on
// purpose: a new regular field breaks the build until someone has decided whether it may differ
// between machines.
static_assert(per_machine_fields.size() == 4 + 80 + 1);

// Picks 13 fields out of the regular table by name, in that table's order and not in the order of
// the list. Handlers, offsets and flags come along, so a value in the binding section lands in the
// same member as its regular counterpart.
constexpr auto binding_fields = [] {
        std::array<vx_json_dispatch_field, 13 + 1> t{};
        size_t i = 0;
        for (const auto &f : regular_fields)
                if (f.name && name_in(f.name, {"blobDirectory", "imagePath", "homeDirectory", "partitionUuid",
                                               "luksUuid", "fileSystemUuid", "uid", "gid", "storage", "fileSystemType",
                                               "luksCipher", "luksCipherMode", "luksVolumeKeySize"}))
                        t[i++] = f;
        // The copied imagePath entry brings the regular path handler and the strict flag with it,
        // so it is exchanged for the stricter image path check. The scan covers the empty last
        // element too, hence the test for a null name.
        for (auto &f : t)
                if (f.name && std::string_view(f.name) == "imagePath")
                        f = {"imagePath", STRING, json_dispatch_image_path, UR(image_path), 0};
        return t;
}();
// Entry 12 is filled only if all 13 names were found, and entry 13 has to stay empty as the
// terminator. A name misspelt or removed from regular_fields therefore fails to compile instead of
// quietly dropping out of the table.
static_assert(binding_fields[12].name && !binding_fields[13].name);

// Several entries share members with the regular table, among them disk_size, service, access_mode
// and file_system_type. If both sections are dispatched into one record, the later one decides.
// The other entries fill members that the regular table does not set.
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

} // namespace

namespace user_record_tables {

// Frees what the element owns but not the element itself, which is a slot in an array. The
// pointers are left unchanged, so a slot must be filled again before further use. Data and hashed
// password are erased first, whereas the URI is no secret and is simply freed.
void pkcs11_encrypted_key_done(Pkcs11EncryptedKey *k) {
        erase_and_free(k->data);
        free(k->uri);
        erase_and_free(k->hashed_password);
}

// The credential is embedded in the salt structure, so only its identifier has its own allocation
// to release. The tristates own nothing.
void fido2_hmac_salt_done(Fido2HmacSalt *s) {
        erase_and_free(s->credential.id);
        erase_and_free(s->salt);
        erase_and_free(s->hashed_password);
}

// The type is a plain label and needs no erasing, unlike the hash beside it.
void recovery_key_done(RecoveryKey *k) {
        free(k->type);
        erase_and_free(k->hashed_password);
}

// The tables themselves are local to this code; these pointers are how other code reaches them.
// Each leads to an array ended by an empty entry, so no length goes with it. The secret and
// privileged tables have no pointer, since their handlers in the regular table apply them.
const vx_json_dispatch_field *const regular = regular_fields;
const vx_json_dispatch_field *const per_machine = per_machine_fields.data();
const vx_json_dispatch_field *const binding = binding_fields.data();
const vx_json_dispatch_field *const status = status_fields;

bool is_section_key(const char *name) {
        // The leading colons are needed: without them the name would be taken as this function
        // itself and the call could recurse without end. The argument becomes a string view, so it
        // must not be null.
        return ::is_section_key(name);
}

} // namespace user_record_tables

// Generates the lookup functions between names and values, including the from_string ones that the
// enum handlers above use. They sit outside the unnamed namespace so that other code can link to
// them.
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
        // Called for its verdict alone: there is no second name to append and no place for a
        // result. The value stored below is the text as given, not a normalized form.
        int r = dns_name_concat(s, nullptr, DnsLabelFlags(0), nullptr);
        // An invalid name is kept apart from other failures, such as running out of memory, so the
        // message blames the input only when the input is at fault.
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

// An unsuitable string is altered to fit rather than refused, so a record is not rejected over its
// real name. Only a wrong JSON type or a failed allocation makes this return an error.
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
        // Both branches yield a fresh allocation or null, so a single check below covers them, and
        // the old value is freed only after a new one exists.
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
        // Goes through the shared enum handler, so a name that is not found is tried again with
        // dashes in place of underscores.
        return dispatch_enum<UserDisposition, user_disposition_from_string, _USER_DISPOSITION_INVALID>(name, v, flags,
                                                                                                       userdata);
}

// Adds to the list already in the record instead of replacing it, so group names from a later
// dispatch join the earlier ones. Null is refused, as it is not an array, and so cannot be used to
// clear the list.
int json_dispatch_user_group_list(const char *name, vx_json_variant *v, vx_json_dispatch_flags flags, void *userdata) {
        assert_return(v, -EINVAL);
        assert_se(userdata);
        char ***list = static_cast<char ***>(userdata);
        if (!vx_json_variant_is_array(v))
                return json_log(v, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an array of strings.",
                                json_field_name(name));
        // The names are gathered apart from the record, so an invalid one in the middle leaves the
        // existing list as it was.
        OwnedStrv l;
        for (size_t i = 0, n = vx_json_variant_elements(v); i < n; i++) {
                vx_json_variant *e = vx_json_variant_by_index(v, i);
                if (!vx_json_variant_is_string(e))
                        return json_log(e, flags, SYNTHETIC_ERRNO(EINVAL), "JSON array element is not a string.");
                const char *s = vx_json_variant_string(e);
                // The relaxed flag comes from the caller or the table entry and widens the set of
                // accepted names; without it the default rules apply.
                if (!valid_user_group_name(s, (flags & VX_JSON_RELAX) ? VALID_USER_RELAX : ValidUserFlags(0)))
                        return json_log(e, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "JSON array element is not a valid user/group name: %s", s);
                if (strv_extend(inout(l), s) < 0)
                        return oom(flags);
        }
        // The merge reads from the temporary vector, which stays owned here and is freed on return
        // whether or not the merge worked.
        if (int r = strv_extend_strv(list, l.get(), true); r < 0)
                return json_log(v, flags, r, "Failed to merge user/group arrays: %m");
        return 0;
}

// Tells whether a name may be a key in a blob manifest. strspn counts the leading characters that
// are in the set, so the name passes only if that count ends at the terminator: "avatar" gives 6
// and name[6] is 0, while "a b" stops at the space at index 1 and fails. The dot is in the set but
// not allowed as the first character, which keeps hidden files out. The dash stands for itself, as
// strspn knows no ranges.
bool suitable_blob_filename(const char *name) {
        return filename_is_valid(name) && name[0] != '.' &&
               name[strspn(name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~")] == 0;
}
