// Tables for the command-line tools: typed cells laid out as aligned text or turned into JSON.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "macro.h"
#include "pager.h"
#include "vexmora/vx-json.h"

typedef enum TableDataType {
        TABLE_EMPTY,
        TABLE_STRING,
        TABLE_HEADER,
        TABLE_FIELD,
        TABLE_STRV,
        TABLE_STRV_WRAPPED,
        TABLE_PATH,
        TABLE_PATH_BASENAME,
        TABLE_BOOLEAN,
        TABLE_BOOLEAN_CHECKMARK,
        TABLE_TIMESTAMP,
        TABLE_TIMESTAMP_UTC,
        TABLE_TIMESTAMP_RELATIVE,
        TABLE_TIMESTAMP_RELATIVE_MONOTONIC,
        TABLE_TIMESTAMP_LEFT,
        TABLE_TIMESTAMP_DATE,
        TABLE_TIMESPAN,
        TABLE_TIMESPAN_MSEC,
        TABLE_TIMESPAN_DAY,
        TABLE_SIZE,
        TABLE_BPS,
        TABLE_INT,
        TABLE_INT8,
        TABLE_INT16,
        TABLE_INT32,
        TABLE_INT64,
        TABLE_UINT,
        TABLE_UINT8,
        TABLE_UINT16,
        TABLE_UINT32,
        TABLE_UINT32_HEX,
        TABLE_UINT64,
        TABLE_UINT64_HEX,
        TABLE_PERCENT,
        TABLE_IFINDEX,
        TABLE_IN_ADDR,
        TABLE_IN6_ADDR,
        TABLE_ID128,
        TABLE_UUID,
        TABLE_UID,
        TABLE_GID,
        TABLE_PID,
        TABLE_SIGNAL,
        TABLE_MODE,
        TABLE_MODE_INODE_TYPE,
        TABLE_DEVNUM,
        _TABLE_DATA_TYPE_MAX,

        // Control codes of table_add_many_internal(): they change the last cell the call added.
        TABLE_SET_MINIMUM_WIDTH,
        TABLE_SET_MAXIMUM_WIDTH,
        TABLE_SET_WEIGHT,
        TABLE_SET_ALIGN_PERCENT,
        TABLE_SET_ELLIPSIZE_PERCENT,
        TABLE_SET_COLOR,
        TABLE_SET_RGAP_COLOR,
        TABLE_SET_BOTH_COLORS,
        TABLE_SET_UNDERLINE,
        TABLE_SET_RGAP_UNDERLINE,
        TABLE_SET_BOTH_UNDERLINES,
        TABLE_SET_URL,
        TABLE_SET_UPPERCASE,
        TABLE_SET_JSON_FIELD_NAME,

        _TABLE_DATA_TYPE_INVALID = -EINVAL,
} TableDataType;

typedef enum TableErsatz {
        TABLE_ERSATZ_EMPTY,
        TABLE_ERSATZ_DASH,
        TABLE_ERSATZ_UNSET,
        TABLE_ERSATZ_NA,
        _TABLE_ERSATZ_MAX,
        _TABLE_ERSATZ_INVALID = -EINVAL,
} TableErsatz;

typedef struct Table Table;
typedef struct TableData TableData;
// A cell position: its index plus one, so that NULL names no cell.
typedef struct TableCell TableCell;

#ifdef __cplusplus
extern "C" {
#endif

// A table of n_columns (at least 1) columns and no cells; NULL when out of memory.
Table *table_new_raw(size_t n_columns);
// A table with one column and one header cell per name of the NULL-terminated list; NULL when out of
// memory.
Table *table_new_internal(const char *first_header, ...) _sentinel_;
// A two-column key/value table: no header line, keys right-aligned. NULL when out of memory.
Table *table_new_vertical(void);
Table *table_unref(Table *t);
void table_unrefp(Table **t);

// Appends a cell; data NULL makes it TABLE_EMPTY. SIZE_MAX and UINT_MAX take the defaults (the cell
// above's, or the first row's). Returns 0 or -ENOMEM (nothing appended).
int table_add_cell_full(Table *t, TableCell **ret_cell, TableDataType type, const void *data, size_t minimum_width,
                        size_t maximum_width, unsigned weight, unsigned align_percent, unsigned ellipsize_percent);
// Appends a formatted string cell of one of the string types. Returns 0 or -ENOMEM.
int table_add_cell_stringf_full(Table *t, TableCell **ret_cell, TableDataType type, const char *format, ...)
        _printf_(4, 5);
// Appends (type, value) pairs and control codes up to _TABLE_DATA_TYPE_MAX. Returns 0 or the first error;
// cells appended before it stay. The first code is an int, as the codes that follow are read: an enum
// cannot portably end the named arguments.
int table_add_many_internal(Table *t, int first_type, ...);
// Appends empty cells up to (and at least one before) the next cell falling into column. Returns 0,
// -EINVAL for a column beyond the table, or -ENOMEM.
int table_fill_empty(Table *t, size_t column);
// Appends a cell sharing the value of cell. Returns 0, -ENXIO when cell names no cell, or -ENOMEM.
int table_dup_cell(Table *t, TableCell *cell);

// Each editor gives the cell a value record of its own first. They return 0 (or 1 where a flag changed),
// -ENXIO when cell names no cell, or -ENOMEM.
int table_set_minimum_width(Table *t, TableCell *cell, size_t minimum_width);
int table_set_maximum_width(Table *t, TableCell *cell, size_t maximum_width);
int table_set_weight(Table *t, TableCell *cell, unsigned weight);
int table_set_align_percent(Table *t, TableCell *cell, unsigned percent);
int table_set_ellipsize_percent(Table *t, TableCell *cell, unsigned percent);
// The colour strings are borrowed: they must outlive the table.
int table_set_color(Table *t, TableCell *cell, const char *color);
int table_set_rgap_color(Table *t, TableCell *cell, const char *color);
int table_set_underline(Table *t, TableCell *cell, bool b);
int table_set_rgap_underline(Table *t, TableCell *cell, bool b);
int table_set_url(Table *t, TableCell *cell, const char *url);
int table_set_uppercase(Table *t, TableCell *cell, bool b);
// A new value of any type at the cell's position, keeping its settings.
int table_update(Table *t, TableCell *cell, TableDataType type, const void *data);

void table_set_header(Table *t, bool b);
// SIZE_MAX: as wide as the terminal allows; 0: as wide as the content; else that width.
void table_set_width(Table *t, size_t width);
void table_set_cell_height_max(Table *t, size_t height);
void table_set_ersatz_string(Table *t, TableErsatz ersatz);
// Each appends the SIZE_MAX-terminated columns to its map. Return 0 or -ENOMEM.
int table_set_display_internal(Table *t, size_t first_column, ...);
int table_hide_column_from_display_internal(Table *t, ...);
int table_set_sort_internal(Table *t, size_t first_column, ...);
// Marks a sort key as descending. Returns 0 or -ENOMEM.
int table_set_reverse(Table *t, size_t column, bool b);
// The JSON name of a column (of a data row in a vertical table); NULL clears it. Returns 1 when it
// changed, 0 when not, or -ENOMEM.
int table_set_json_field_name(Table *t, size_t index, const char *name);

size_t table_get_rows(Table *t);
size_t table_get_columns(Table *t);
size_t table_get_current_column(Table *t);
TableCell *table_get_cell(Table *t, size_t row, size_t column);
const void *table_get(Table *t, TableCell *cell);
const void *table_get_at(Table *t, size_t row, size_t column);

// The record behind a handle (shared by cells with equal values), or NULL.
TableData *table_get_data(Table *t, TableCell *cell);
size_t table_data_size(TableDataType type, const void *data);

// The cell's text, owned by the cell (or static); NULL only when out of memory. column_width matters for
// wrapped lists only, which set *have_soft.
const char *table_data_format(Table *t, TableData *d, bool avoid_uppercasing, size_t column_width, bool *have_soft);
const char *table_ersatz_string(const Table *t);
const char *table_data_color(TableData *d);
const char *table_data_underline(TableData *d);
// Orders two rows, named by the index of their first cell, by the table's sort keys.
int table_data_compare(const size_t *a, const size_t *b, Table *t);

// Prints the table as text to f (standard output when NULL). Returns 0, -EINVAL for text that is not
// UTF-8, -ENOMEM, or the stream's error.
int table_print(Table *t, FILE *f);
// The text table_print() writes, as a new string. Returns 0 or its errors.
int table_format(Table *t, char **ret);

// The JSON value of one cell. Returns 0, -EINVAL for an unknown type, or the constructor's error.
int table_data_to_json(TableData *d, vx_json_variant **ret);
// A header text as a JSON field name ("Load State" → "load_state"); NULL when out of memory.
char *table_mangle_to_json_field_name(const char *str);
// An array of row objects, or one object for a vertical table. Returns 0, -EINVAL for a vertical table
// without exactly two columns, or -ENOMEM.
int table_to_json(Table *t, vx_json_variant **ret);
// JSON with flags to f, or text with VX_JSON_FORMAT_OFF. Returns 0 or the error of building or writing.
int table_print_json(Table *t, FILE *f, vx_json_format_flags flags);
// Prints to standard output, text and pretty JSON through the pager, with the header line as
// show_header says. Failures are logged. Returns 0 or the error of printing.
int table_print_with_pager(Table *t, vx_json_format_flags json_format_flags, PagerFlags pager_flags, bool show_header);

#ifdef __cplusplus
}

using OwnedTable = Owned<Table, table_unref>;
#endif

#define table_new(...) table_new_internal(__VA_ARGS__, NULL)
#define table_add_many(t, ...) table_add_many_internal(t, __VA_ARGS__, _TABLE_DATA_TYPE_MAX)
#define table_set_display(t, ...) table_set_display_internal(t, __VA_ARGS__, SIZE_MAX)
#define table_set_sort(t, ...) table_set_sort_internal(t, __VA_ARGS__, SIZE_MAX)
#define table_hide_column_from_display(t, ...) table_hide_column_from_display_internal(t, __VA_ARGS__, SIZE_MAX)

static inline int table_add_cell(Table *t, TableCell **ret_cell, TableDataType type, const void *data) {
        return table_add_cell_full(t, ret_cell, type, data, SIZE_MAX, SIZE_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX);
}

#define table_add_cell_stringf(t, ret_cell, format, ...)                                                               \
        table_add_cell_stringf_full(t, ret_cell, TABLE_STRING, format, __VA_ARGS__)
