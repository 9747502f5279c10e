// Log entries of a journal reader shown on a stream in every output mode, a unit's recent log, and
// the boot and invocation IDs found in the journal by offset.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "hashmap.h"
#include "output-mode.h"
#include "set.h"
#include "time-util.h"
#include "vexmora/vx-id128.h"
#include "vexmora/vx-journal.h"

// At most this many lines of a message, unless shown whole.
#define PRINT_LINE_THRESHOLD 3
// Values this long are too long for the short columns; the short family reads one byte more.
#define PRINT_CHAR_THRESHOLD 300
// Values this long (with their name) are null in JSON unless shown whole.
#define JSON_THRESHOLD 4096U

// One field that parse_fieldv() collects: the value after field (which ends in "=") is copied into
// *target (the earlier value freed), its length into *target_len when given.
typedef struct ParseFieldVec {
        const char *field;
        size_t field_len;
        char **target;
        size_t *target_len;
} ParseFieldVec;

#define PARSE_FIELD_VEC_ENTRY(_field, _target, _target_len)                                                            \
        { .field = _field, .field_len = sizeof(_field) - 1, .target = _target, .target_len = _target_len }

typedef enum UnitMatchFlags : unsigned {
        UNIT_MATCH_SLICE = 1 << 0,        // a slice also matches the entries of its units
        UNIT_MATCH_COREDUMP = 1 << 1,     // and core dump records about the unit
        UNIT_MATCH_COREDUMP_UID = 1 << 2, // those only from the core dump user or root
} UnitMatchFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(UnitMatchFlags)
#endif

typedef enum LogIdType
    : int { LOG_BOOT_ID,
            LOG_SYSTEM_UNIT_INVOCATION_ID,
            LOG_USER_UNIT_INVOCATION_ID,
            _LOG_ID_TYPE_MAX,
            _LOG_ID_TYPE_INVALID = -EINVAL,
    } LogIdType;

// A boot or invocation ID with the realtime of its oldest and newest entry; all zero: none.
typedef struct LogId {
        vx_id128_t id;
        usec_t first_entry;
        usec_t last_entry;
} LogId;

// One field name's values while an entry is turned into JSON.
typedef struct JsonData {
        vx_json_variant *name;
        vx_json_variant *values;
} JsonData;

#ifdef __cplusplus
extern "C" {
#endif

// Maps keyed by the text of each record's name; releasing drops both values and the record.
extern const HashOps json_data_hash_ops_free;

// The signature every formatter shares; each ignores what it has no use for. They return 0, 1 when
// something was shortened for the terminal, or a negative errno; unreadable entries give 0.
int output_short(FILE *f, vx_journal *j, OutputMode mode, unsigned n_columns, OutputFlags flags, Set *output_fields,
                 const size_t highlight[2], DualTimestamp *previous_display_ts, vx_id128_t *previous_boot_id);
int output_verbose(FILE *f, vx_journal *j, OutputMode mode, unsigned n_columns, OutputFlags flags, Set *output_fields,
                   const size_t highlight[2], DualTimestamp *previous_display_ts, vx_id128_t *previous_boot_id);
int output_export(FILE *f, vx_journal *j, OutputMode mode, unsigned n_columns, OutputFlags flags, Set *output_fields,
                  const size_t highlight[2], DualTimestamp *previous_display_ts, vx_id128_t *previous_boot_id);
int output_json(FILE *f, vx_journal *j, OutputMode mode, unsigned n_columns, OutputFlags flags, Set *output_fields,
                const size_t highlight[2], DualTimestamp *previous_display_ts, vx_id128_t *previous_boot_id);
int output_cat(FILE *f, vx_journal *j, OutputMode mode, unsigned n_columns, OutputFlags flags, Set *output_fields,
               const size_t highlight[2], DualTimestamp *previous_display_ts, vx_id128_t *previous_boot_id);

// One field of the current entry (name without "="), the highlight inside its value. Returns 0 (also
// when the entry lacks it: nothing written) or a negative errno.
int output_cat_field(FILE *f, vx_journal *j, OutputFlags flags, int prio, const char *field, const size_t highlight[2]);

// Collects the values of the rows' fields from one field item. Returns 0 or -ENOMEM (logged).
int parse_fieldv(const void *data, size_t length, const ParseFieldVec *fields, size_t n_fields);

// Writes a message of message_len bytes, its later lines indented by prefix; shortened to n_columns
// and PRINT_LINE_THRESHOLD lines unless OUTPUT_FULL_WIDTH or OUTPUT_SHOW_ALL. highlight (start, end)
// is counted from the start of the message. True when something was cut.
bool print_multiline(FILE *f, unsigned prefix, unsigned n_columns, OutputFlags flags, int priority, bool audit,
                     const char *message, size_t message_len, const size_t highlight[2]);
// The catalog text of the current entry's message ID, if it has one; control characters of the
// entry's values (other than line breaks and tabs) are written escaped.
void print_catalog(FILE *f, vx_journal *j);

// One JSON value for the bytes (size SIZE_MAX: a string). Returns 0 or a negative errno (logged).
int update_json_data(Hashmap *h, OutputFlags flags, const char *name, const void *value, size_t size);
// The same for one "NAME=value" item: _BOOT_ID, items without "=" and names outside output_fields
// are passed over; -EINVAL (logged) for an invalid name.
int update_json_data_split(Hashmap *h, OutputFlags flags, Set *output_fields, const void *data, size_t size);
// True without a set, else whether it holds the name of name_len bytes.
bool field_set_test(Set *fields, const char *name, size_t name_len);
// One JSON value: null for 4096 bytes or more (unless OUTPUT_SHOW_ALL), a string of valid text, else
// an array of the byte values.
void json_escape(FILE *f, const char *p, size_t l, OutputFlags flags);

// The current entry in the mode; n_columns 0 is the terminal's width. *ellipsized is set (never
// cleared) when something was shortened. Returns the formatter's result.
int show_journal_entry(FILE *f, vx_journal *j, OutputMode mode, unsigned n_columns, OutputFlags flags,
                       Set *output_fields, const size_t highlight[2], bool *ellipsized,
                       DualTimestamp *previous_display_ts, vx_id128_t *previous_boot_id);

// The last how_many entries (UINT_MAX: all from the current position), those of the current boot
// from the monotonic time not_before on when it is not 0. Returns 0 or a negative errno (logged).
int show_journal(FILE *f, vx_journal *j, OutputMode mode, unsigned n_columns, usec_t not_before, unsigned how_many,
                 OutputFlags flags, bool *ellipsized);
// The same over a reader of its own, limited to the unit in the current boot.
int show_journal_by_unit(FILE *f, const char *unit, const char *log_namespace, OutputMode mode, unsigned n_columns,
                         usec_t not_before, unsigned how_many, OutputFlags flags, int journal_open_flags,
                         bool system_unit, bool *ellipsized);

// Match builders: the boot ones log their errors, the others return the reader's first error.
int add_match_boot_id(vx_journal *j, vx_id128_t id);
int add_match_this_boot(vx_journal *j, const char *machine);
int add_matches_for_invocation_id(vx_journal *j, vx_id128_t id);
int add_matches_for_unit_full(vx_journal *j, UnitMatchFlags flags, const char *unit);
int add_matches_for_user_unit_full(vx_journal *j, UnitMatchFlags flags, const char *unit);

// 1 for a non-null ID in the field of the current entry (stored in ret when given), 0 for the null ID;
// -ENOENT without the field, -EINVAL for a value longer than 37 bytes or not an ID.
int journal_get_id128(vx_journal *j, const char *field, vx_id128_t *ret);

// The ID offset places from the reference (or, without one, from the newest: 0 the newest, 1 the
// oldest). Returns 1, 0 when there is none (ret set to null), or a negative errno; -ENODATA when the
// journal changed under the search.
int journal_find_log_id(vx_journal *j, LogIdType type, vx_id128_t boot_id, const char *unit, vx_id128_t id, int offset,
                        vx_id128_t *ret);
// Up to max_ids IDs in the order found (newest first with advance_older) with their first and last
// entry, in a new array. Returns 1 when there is one, 0 when none, or a negative errno.
int journal_get_log_ids(vx_journal *j, LogIdType type, vx_id128_t boot_id, const char *unit, bool advance_older,
                        size_t max_ids, LogId **ret_ids, size_t *ret_n_ids);

#ifdef __cplusplus
}
#endif
