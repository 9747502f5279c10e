// Dispatch tables: turning a JSON object into a record, the standard field callbacks, and the log
// call that reports where in its document a refused value stood.
#include <alloca.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <limits>

#include "json-internal.h"
#include "json-util.h"
#include "log.h"
#include "parse-util.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"
#include "vexmora/vx-id128.h"

namespace {

// The seen marks live on the stack: one byte a row.
constexpr size_t DISPATCH_ROWS_MAX = 4U * 1024U * 1024U;

// The three records built in json_log_internal carry this same ID, so a log reader can select JSON
// complaints whichever form the location took.
#define JSON_MESSAGE_ID "c772d24e9a884cbeb9ea12625c306c01"

const char *type_name(int64_t t) {
        return vx_json_variant_type_to_string(static_cast<enum vx_json_variant_type>(t));
}

} // namespace

// Formats the message first, then picks one of three records by how much is known of the variant's
// origin: file with position, position alone, or neither. The text goes through a fixed 2048-byte
// buffer, so a longer message is cut short rather than refused.
int json_log_internal(vx_json_variant *variant, int level, int error, const char *file, int line, const char *func,
                      const char *format, ...) {
        PROTECT_ERRNO;

        char buffer[2048];
        va_list ap;
        va_start(ap, format);
        // Callers here use %m, as in "Failed to allocate string: %m", and vsnprintf expands that
        // from errno. It has to be set before formatting; PROTECT_ERRNO puts the caller's value
        // back on return.
        errno = ERRNO_VALUE(error);
        (void) vsnprintf(buffer, sizeof(buffer), format, ap);
        va_end(ap);

        const char *source = nullptr;
        unsigned source_line = 0, source_column = 0;
        // Without a variant the source stays null and the position zero, which leads to the plain
        // record at the end.
        if (variant)
                (void) vx_json_variant_get_source(variant, &source, &source_line, &source_column);

        if (source && source_line > 0 && source_column > 0)
                return log_struct_internal(level, error, file, line, func, LOG_MESSAGE_ID(JSON_MESSAGE_ID),
                                           "CONFIG_FILE=%s", source, "CONFIG_LINE=%u", source_line, "CONFIG_COLUMN=%u",
                                           source_column,
                                           LOG_MESSAGE("%s:%u:%u: %s", source, source_line, source_column, buffer),
                                           static_cast<const char *>(nullptr));
        // A position without a source name belongs to text that was not tied to a file, so
        // "(string)" stands where the path would be.
        if (source_line > 0 && source_column > 0)
                return log_struct_internal(level, error, file, line, func, LOG_MESSAGE_ID(JSON_MESSAGE_ID),
                                           "CONFIG_LINE=%u", source_line, "CONFIG_COLUMN=%u", source_column,
                                           LOG_MESSAGE("(string):%u:%u: %s", source_line, source_column, buffer),
                                           static_cast<const char *>(nullptr));
        return log_struct_internal(level, error, file, line, func, LOG_MESSAGE_ID(JSON_MESSAGE_ID),
                                   LOG_MESSAGE("%s", buffer), static_cast<const char *>(nullptr));
}

namespace {

// The checks of a field that found its row, then its callback. A refused field stays unseen.
int dispatch_one(const vx_json_dispatch_field *row, const char *key, vx_json_variant *value,
                 vx_json_dispatch_flags flags, void *userdata, bool *seen) {
        // A row typed _VX_JSON_VARIANT_TYPE_INVALID takes a value of any type. For other rows a
        // null still passes when VX_JSON_NULLABLE is set, so the callback must then cope with
        // null.
        if (row->type != _VX_JSON_VARIANT_TYPE_INVALID &&
            !vx_json_variant_has_type(value, static_cast<enum vx_json_variant_type>(row->type)) &&
            !((flags & VX_JSON_NULLABLE) && vx_json_variant_is_null(value))) {
                (void) json_log(value, flags, 0, "Object field '%s' has wrong type %s, expected %s.", key,
                                type_name(vx_json_variant_type(value)), type_name(row->type));
                // The log call above gets error 0 and its result is dropped, so the code handed to
                // the caller is chosen here.
                return -EINVAL;
        }
        // This comes after the type check and overrides it: with both VX_JSON_NULLABLE and
        // VX_JSON_REFUSE_NULL set, a null gets past the first test and is turned down here.
        if ((flags & VX_JSON_REFUSE_NULL) && vx_json_variant_is_null(value)) {
                (void) json_log(value, flags, 0, "Object field '%s' may not be null.", key);
                return -EINVAL;
        }
        // Tested after type and null, so under VX_JSON_PERMISSIVE a mistyped first occurrence
        // followed by a good one is no duplicate. The mark belongs to the row, not the key: a
        // second key falling to the same wildcard row counts as a duplicate too.
        if (*seen) {
                (void) json_log(value, flags, 0, "Duplicate object field '%s'.", key);
                return -ENOTUNIQ;
        }
        *seen = true;

        // The mark is already set at this point, so a field whose callback fails still counts as
        // present and isn't reported as missing later. A row without a callback merely checks type
        // and presence.
        if (!row->callback)
                return 0;
        // The callback gets the address of its own member: userdata plus the row's byte offset.
        // With offset 16 it writes at byte 16 of the record, so the member's type must be the one
        // that callback writes.
        int r = row->callback(key, value, flags, static_cast<uint8_t *>(userdata) + row->offset);
        // Positive callback results are flattened to 0, as the caller counts fields and not what
        // callbacks return.
        return r < 0 ? r : 0;
}

} // namespace

// Walks the object's fields in document order, matches each to a row, then looks for mandatory
// rows that were not met. Returns the number of fields handled or a negative errno. Nothing is
// rolled back on failure: members written by earlier fields keep their new values, so the caller
// must still release the record.
int vx_json_dispatch_full(vx_json_variant *v, const vx_json_dispatch_field table[], vx_json_dispatch_callback bad,
                          vx_json_dispatch_flags flags, void *userdata, const char **reterr_bad_field) {
        assert_return(table, -EINVAL);

        if (!vx_json_variant_is_object(v)) {
                (void) json_log(v, flags, 0, "JSON variant is not an object.");
                // A permissive call treats a non-object as one with no handled fields. It returns
                // before the table is looked at, so mandatory rows are not checked either.
                if (flags & VX_JSON_PERMISSIVE)
                        return 0;
                // No single field is to blame here, so the out pointer is cleared rather than left
                // with an old value.
                if (reterr_bad_field)
                        *reterr_bad_field = nullptr;
                return -EINVAL;
        }

        // The table has no length of its own: it ends at the first row whose name is null, and a
        // table lacking that row would be read past its end.
        size_t n_rows = 0;
        while (table[n_rows].name)
                n_rows++;
        // The bound must be tested before alloca, which cannot report failure. The extra byte
        // keeps the allocation non-empty for a table with no rows.
        assert_message_se(n_rows <= DISPATCH_ROWS_MAX, "_nn_ <= ALLOCA_MAX");
        bool *seen = static_cast<bool *>(alloca(n_rows + 1));
        memset(seen, 0, n_rows + 1);

        int n_handled = 0;
        // Keys and values are counted separately: an object of three fields has m = 6, with keys
        // at 0, 2, 4 and values at 1, 3, 5. Testing i + 1 < m keeps the value index in range, and
        // an empty object skips the loop.
        size_t m = vx_json_variant_elements(v);
        for (size_t i = 0; i + 1 < m; i += 2) {
                const char *key = vx_json_variant_string(vx_json_variant_by_index(v, i));
                vx_json_variant *value = vx_json_variant_by_index(v, i + 1);

                // The first matching row wins, so a wildcard row hides those after it and belongs
                // last in the table. The wildcard is recognised by pointer and tested before
                // streq, which keeps the marker from being compared as text.
                size_t row = 0;
                while (row < n_rows && table[row].name != VX_JSON_DISPATCH_WILDCARD && !streq(table[row].name, key))
                        row++;

                // No row matched. The bad callback, if given, decides alone;
                // VX_JSON_ALLOW_EXTENSIONS is consulted only without one. The callback receives
                // userdata itself, with no offset added.
                if (row == n_rows) {
                        int r;
                        if (bad)
                                r = bad(key, value, flags, userdata);
                        else if (flags & VX_JSON_ALLOW_EXTENSIONS) {
                                (void) json_log_full(value, LOG_DEBUG, 0,
                                                     "Unrecognized object field '%s', assuming extension.", key);
                                // A tolerated extension is skipped without being counted as
                                // handled.
                                continue;
                        } else {
                                (void) json_log(value, flags, 0, "Unexpected object field '%s'.", key);
                                r = -EADDRNOTAVAIL;
                        }
                        if (r >= 0) {
                                n_handled++;
                                continue;
                        }
                        // There is no row to contribute flags here, so the call's own flags decide
                        // whether to go on.
                        if (flags & VX_JSON_PERMISSIVE)
                                continue;
                        // This hands out the key's own pointer and not a copy, so it must not be
                        // freed by the caller.
                        if (reterr_bad_field)
                                *reterr_bad_field = key;
                        return r;
                }

                const vx_json_dispatch_field *f = table + row;
                // Row flags are added to the call's flags and can't remove any: a call made with
                // VX_JSON_STRICT is strict for each row.
                int r = dispatch_one(f, key, value, flags | f->flags, userdata, seen + row);
                if (r >= 0) {
                        n_handled++;
                        continue;
                }
                // The row's flags count here as well, so one row marked VX_JSON_PERMISSIVE can
                // fail while others still stop the dispatch. The failed field is left out of the
                // count.
                if ((flags | f->flags) & VX_JSON_PERMISSIVE)
                        continue;
                // A wildcard row's name is just a marker, so the key from the document is reported
                // in its place.
                if (reterr_bad_field)
                        *reterr_bad_field = f->name == VX_JSON_DISPATCH_WILDCARD ? key : f->name;
                return r;
        }

        // Absence can be judged only after the whole object was walked. Rows are checked in table
        // order, so with several missing fields the first in the table is the one returned.
        for (size_t row = 0; row < n_rows; row++) {
                vx_json_dispatch_flags merged = flags | table[row].flags;
                // VX_JSON_MANDATORY in the call's flags makes each row mandatory. A field refused
                // earlier for its type under a permissive flag is still unseen and so is logged
                // here a second time, as missing.
                if (!(merged & VX_JSON_MANDATORY) || seen[row])
                        continue;
                (void) json_log(v, merged, 0, "Missing object field '%s'.", table[row].name);
                if (merged & VX_JSON_PERMISSIVE)
                        continue;
                if (reterr_bad_field)
                        *reterr_bad_field = table[row].name;
                return -ENXIO;
        }

        // Tolerated extensions and fields skipped under a permissive flag are not in this number,
        // so it can be lower than the object's field count.
        return n_handled;
}

// The plain form: with no bad callback, unknown keys are refused unless VX_JSON_ALLOW_EXTENSIONS
// is set, and the name of the failing field reaches the caller through the log alone.
int vx_json_dispatch(vx_json_variant *v, const vx_json_dispatch_field table[], vx_json_dispatch_flags flags,
                     void *userdata) {
        return vx_json_dispatch_full(v, table, nullptr, flags, userdata, nullptr);
}

namespace {

// The 64-bit readings the narrower integer callbacks start from: the value, or decimal text.
int read_int64(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, int64_t *ret) {
        long long l;
        // Text is tried first, so both 42 and "42" give 42. Text that does not parse falls through
        // to the integer test and from there to the error.
        if (vx_json_variant_is_string(variant) && safe_atolli_full(vx_json_variant_string(variant), 10, &l) >= 0)
                *ret = l;
        else if (vx_json_variant_is_integer(variant))
                *ret = vx_json_variant_integer(variant);
        else
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL),
                                "JSON field '%s' is not an integer, nor one formatted as decimal string.",
                                json_field_name(name));
        return 0;
}

int read_uint64(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, uint64_t *ret) {
        unsigned long long u;
        // Same order as in read_int64, but with the unsigned parser and type test, so values above
        // the int64_t maximum can be read.
        if (vx_json_variant_is_string(variant) && safe_atollu_full(vx_json_variant_string(variant), 10, &u) >= 0)
                *ret = u;
        else if (vx_json_variant_is_unsigned(variant))
                *ret = vx_json_variant_unsigned(variant);
        else
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL),
                                "JSON field '%s' is not an unsigned integer, nor one formatted as decimal string.",
                                json_field_name(name));
        return 0;
}

// Common body of the signed callbacks: read at full width, check against T, then store. The member
// is written last, so a refused value leaves it as it was.
template <class T>
int dispatch_signed(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        int64_t i;
        if (int r = read_int64(name, variant, flags, &i); r < 0)
                return r;
        // The check is compiled in for narrower types only, as any int64_t fits itself. For
        // int8_t, 127 is stored while 200 gives ERANGE; without the check the cast would silently
        // turn 200 into -56.
        if constexpr (sizeof(T) < sizeof(int64_t))
                if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
                        return json_log(variant, flags, SYNTHETIC_ERRNO(ERANGE), "JSON field '%s' out of bounds.",
                                        json_field_name(name));
        *static_cast<T *>(userdata) = static_cast<T>(i);
        return 0;
}

template <class T>
int dispatch_unsigned(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        uint64_t u;
        if (int r = read_uint64(name, variant, flags, &u); r < 0)
                return r;
        // Only an upper bound is needed, since u cannot be negative. For uint16_t, 65535 is stored
        // and 65536 gives ERANGE instead of wrapping to 0.
        if constexpr (sizeof(T) < sizeof(uint64_t))
                if (u > std::numeric_limits<T>::max())
                        return json_log(variant, flags, SYNTHETIC_ERRNO(ERANGE), "JSON field '%s' out of bounds.",
                                        json_field_name(name));
        *static_cast<T *>(userdata) = static_cast<T>(u);
        return 0;
}

// The string callbacks' shared check; null gives NULL.
int read_string(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, const char **ret) {
        if (vx_json_variant_is_null(variant)) {
                *ret = nullptr;
                return 0;
        }
        if (!vx_json_variant_is_string(variant))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not a string.",
                                json_field_name(name));
        const char *s = vx_json_variant_string(variant);
        // Unsafe characters matter only under VX_JSON_STRICT; otherwise the string is passed on as
        // it stands.
        if ((flags & VX_JSON_STRICT) && !string_is_safe(s))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL),
                                "JSON field '%s' contains unsafe characters, refusing.", json_field_name(name));
        *ret = s;
        return 0;
}

} // namespace

// Writes a C++ bool, so the row's offset must name a bool member. For an int member use
// vx_json_dispatch_intbool, which writes the full int.
int vx_json_dispatch_stdbool(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        if (!vx_json_variant_is_boolean(variant))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not a boolean.",
                                json_field_name(name));
        *static_cast<bool *>(userdata) = vx_json_variant_boolean(variant);
        return 0;
}

int vx_json_dispatch_intbool(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        if (!vx_json_variant_is_boolean(variant))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not a boolean.",
                                json_field_name(name));
        *static_cast<int *>(userdata) = vx_json_variant_boolean(variant);
        return 0;
}

// Stores -1 for null, 0 for false and 1 for true. Null gets here only if the row lets it through,
// by VX_JSON_NULLABLE or a row type that admits null, and without VX_JSON_REFUSE_NULL.
int vx_json_dispatch_tristate(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                              void *userdata) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        if (vx_json_variant_is_null(variant)) {
                *static_cast<int *>(userdata) = -1;
                return 0;
        }
        return vx_json_dispatch_intbool(name, variant, flags, userdata);
}

int vx_json_dispatch_int64(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_signed<int64_t>(name, variant, flags, userdata);
}

int vx_json_dispatch_int32(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_signed<int32_t>(name, variant, flags, userdata);
}

int vx_json_dispatch_int16(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_signed<int16_t>(name, variant, flags, userdata);
}

int vx_json_dispatch_int8(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_signed<int8_t>(name, variant, flags, userdata);
}

int vx_json_dispatch_uint64(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_unsigned<uint64_t>(name, variant, flags, userdata);
}

int vx_json_dispatch_uint32(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_unsigned<uint32_t>(name, variant, flags, userdata);
}

int vx_json_dispatch_uint16(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_unsigned<uint16_t>(name, variant, flags, userdata);
}

int vx_json_dispatch_uint8(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_unsigned<uint8_t>(name, variant, flags, userdata);
}

int vx_json_dispatch_double(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        double d;
        // The empty branch is deliberate: a successful safe_atod has already filled d. Text that
        // fails to parse goes on to the later tests.
        if (vx_json_variant_is_string(variant) && safe_atod(vx_json_variant_string(variant), &d) >= 0)
                ;
        else if (vx_json_variant_is_real(variant))
                d = vx_json_variant_real(variant);
        else
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL),
                                "JSON field '%s' is not a floating point value, nor one formatted as string.",
                                json_field_name(name));
        *static_cast<double *>(userdata) = d;
        return 0;
}

// Stores the pointer obtained from the variant without copying it. The record must not free it,
// nor use it once the variant is gone; vx_json_dispatch_string makes a copy instead.
int vx_json_dispatch_const_string(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                  void *userdata) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        const char *s = nullptr;
        if (int r = read_string(name, variant, flags, &s); r < 0)
                return r;
        *static_cast<const char **>(userdata) = s;
        return 0;
}

// Lets any callback that yields a const string serve a member that owns its string: read_const
// does the checks and writes into the local s, then s is duplicated. The member must hold null or
// a heap string beforehand, because its old value is freed.
int json_dispatch_copied_string(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                void *userdata, vx_json_dispatch_callback read_const) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        const char *s = nullptr;
        if (int r = read_const(name, variant, flags, &s); r < 0)
                return r;
        if (int r = free_and_strdup(static_cast<char **>(userdata), s); r < 0)
                return json_log(variant, flags, r, "Failed to allocate string: %m");
        return 0;
}

int vx_json_dispatch_string(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        return json_dispatch_copied_string(name, variant, flags, userdata, vx_json_dispatch_const_string);
}

// Accepts null, a single string or an array of strings. The member owns its list and must start
// out as null or a valid list, since the old one is freed when replaced.
int vx_json_dispatch_strv(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        char ***dest = static_cast<char ***>(userdata);

        if (vx_json_variant_is_null(variant)) {
                *dest = strv_free(*dest);
                return 0;
        }

        // A lone string is taken as a list of one: "a" gives the same result as ["a"].
        if (vx_json_variant_is_string(variant)) {
                const char *s = vx_json_variant_string(variant);
                if ((flags & VX_JSON_STRICT) && !string_is_safe(s))
                        return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "JSON field '%s' contains unsafe characters, refusing.", json_field_name(name));
                char **l = strv_new(s);
                if (!l)
                        return log_oom_internal(json_dispatch_level(flags), PROJECT_FILE, __LINE__, __func__);
                // The old list is freed only after the new one exists, so running out of memory
                // leaves the member intact.
                strv_free(*dest);
                *dest = l;
                return 0;
        }

        if (!vx_json_variant_is_array(variant))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an array.",
                                json_field_name(name));

        // The list is gathered in an owning local, so an early return over a bad element drops the
        // part already built and leaves the member unchanged.
        OwnedStrv l;
        size_t n = vx_json_variant_elements(variant);
        for (size_t i = 0; i < n; i++) {
                vx_json_variant *e = vx_json_variant_by_index(variant, i);
                // Logged against the element rather than the array, so the reported line and
                // column point at the offending entry.
                if (!vx_json_variant_is_string(e))
                        return json_log(e, flags, SYNTHETIC_ERRNO(EINVAL), "JSON array element is not a string.");
                const char *s = vx_json_variant_string(e);
                if ((flags & VX_JSON_STRICT) && !string_is_safe(s))
                        return json_log(e, flags, SYNTHETIC_ERRNO(EINVAL),
                                        "JSON field '%s' contains unsafe characters, refusing.", json_field_name(name));
                if (int r = strv_extend(inout(l), s); r < 0)
                        return json_log(e, flags, r, "Failed to append array element: %m");
        }
        // TAKE_PTR passes ownership to the member and empties the local, which would otherwise
        // free the list at the end of scope.
        strv_free(*dest);
        *dest = TAKE_PTR(l);
        return 0;
}

namespace {

// IDs are taken as numbers only, never as text.
int read_unsigned(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        if (!vx_json_variant_is_unsigned(variant))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not an integer.",
                                json_field_name(name));
        *static_cast<uint64_t *>(userdata) = vx_json_variant_unsigned(variant);
        return 0;
}

} // namespace

int vx_json_dispatch_uid_gid(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        // The width test must come before the cast, which keeps just the low 32 bits: 4294967296
        // would otherwise be checked as 0, the root user.
        return json_dispatch_nullable_integer<uint64_t>(
                name, variant, flags, userdata, static_cast<uid_t>(-1), read_unsigned,
                [](uint64_t u) { return u < UINT64_C(1) << 32 && uid_is_valid(static_cast<uid_t>(u)); },
                "not a valid UID/GID");
}

int vx_json_dispatch_id128(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        vx_id128_t *id = static_cast<vx_id128_t *>(userdata);

        if (vx_json_variant_is_null(variant)) {
                *id = VX_ID128_NULL;
                return 0;
        }
        if (!vx_json_variant_is_string(variant))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not a string.",
                                json_field_name(name));
        // Parsed into a local first, so malformed text cannot leave a half-written ID in the
        // record.
        vx_id128_t parsed;
        if (int r = vx_id128_from_string(vx_json_variant_string(variant), &parsed); r < 0)
                return json_log(variant, flags, r, "JSON field '%s' is not a valid UID.", json_field_name(name));
        *id = parsed;
        return 0;
}

// Reads through vx_json_dispatch_int32, so decimal text works as well as a number: 15 and "15"
// both pass. The accepted range is 1 to 64, which turns away 0 and 65.
int vx_json_dispatch_signal(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        return json_dispatch_nullable_integer<int32_t>(
                name, variant, flags, userdata, -EINVAL, vx_json_dispatch_int32,
                [](int32_t k) { return k >= 1 && k <= 64; }, "not a valid signal");
}

// The record gets its own reference and must drop it later. The member has to be null or an owned
// reference on entry, because the previous value is released.
int vx_json_dispatch_variant(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        (void) name;
        (void) flags;
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        vx_json_variant **dest = static_cast<vx_json_variant **>(userdata);
        // The new reference is taken before the old one is dropped. If both are the same variant,
        // the reverse order could destroy it in between.
        vx_json_variant *old = *dest;
        *dest = vx_json_variant_ref(variant);
        vx_json_variant_unref(old);
        return 0;
}

// Stores the bare pointer: no reference is taken and the former value is not released. The record
// must not unref it, and whoever holds the object has to outlive its use.
int vx_json_dispatch_variant_noref(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                   void *userdata) {
        (void) name;
        (void) flags;
        assert_return(variant, -EINVAL);
        assert_se(userdata);
        *static_cast<vx_json_variant **>(userdata) = variant;
        return 0;
}

// For rows that name a known key which this object must not carry. The value is refused whatever
// it is, with a clearer message than the one for an unexpected field.
int vx_json_dispatch_unsupported(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                 void *userdata) {
        (void) userdata;
        return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not allowed in this object.",
                        json_field_name(name));
}
