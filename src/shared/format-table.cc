// Tables for the command-line tools: the cell model, building and editing tables.
#include "format-table.h"

#include <limits.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "alloc-util.h"
#include "format-table-internal.h"
#include "in-addr-util.h"
#include "time-util.h"
#include "log.h"
#include "string-util.h"
#include "strv.h"

namespace {

// The four values apply where a new cell has no cell above it to inherit from, and three of the
// setters fall back to them when passed UINT_MAX or SIZE_MAX.
constexpr size_t TABLE_DEFAULT_MINIMUM_WIDTH = 1;
constexpr unsigned TABLE_DEFAULT_WEIGHT = 100;
constexpr unsigned TABLE_DEFAULT_ALIGN = 0;
constexpr unsigned TABLE_DEFAULT_ELLIPSIZE = 100;

// Undoes cell_handle(). A null handle wraps round to the largest index, so a plain check against
// n_cells also turns it away.
size_t cell_index(TableCell *cell) {
        return reinterpret_cast<uintptr_t>(cell) - 1;
}

// A handle carries a position and not an address, so it stays valid when t->data is reallocated.
// Index 0 becomes 1, which keeps the first cell distinct from NULL.
TableCell *cell_handle(size_t index) {
        return reinterpret_cast<TableCell *>(static_cast<uintptr_t>(index) + 1);
}

// Takes one more reference for a further cell that is to hold the same record. Null passes
// straight through.
TableData *table_data_ref(TableData *d) {
        if (d)
                d->n_ref++;
        return d;
}

// Drops one reference and frees the record with the last one. The result is null in all cases, so
// a caller can assign it back to its pointer. The colours are not freed here because the record
// just borrows them.
TableData *table_data_unref(TableData *d) {
        if (!d)
                return nullptr;
        assert_se(d->n_ref > 0);
        if (--d->n_ref > 0)
                return nullptr;
        free(d->formatted);
        free(d->formatted_plain);
        free(d->url);
        // A list payload is a pointer to a separately allocated copy, which has to go before the
        // record that holds the pointer. Other payloads lie inside the record itself.
        if (type_is_strv(d->type))
                strv_free(strv_of(d));
        free(d);
        return nullptr;
}

using OwnedTableData = Owned<TableData, table_data_unref>;

// Builds a record with one reference and its own copy of data, so the caller's buffer may go away
// afterwards. Colours, underlines, url and the cached texts start out zero from calloc().
TableData *table_data_new(TableDataType type, const void *data, size_t minimum_width, size_t maximum_width,
                          unsigned weight, unsigned align_percent, unsigned ellipsize_percent, bool uppercase) {
        size_t size = table_data_size(type, data);
        // The payload follows the fixed fields in the same allocation, with room for at least one
        // pointer. The string "abc" needs 4 bytes with its NUL, yet 8 are reserved where pointers
        // have 8 bytes. Until release() the holder uses plain free(), as nothing inside the record
        // needs freeing yet.
        Owned<TableData, free> d{
                static_cast<TableData *>(calloc(1, offsetof(TableData, data) + std::max(size, sizeof(char **))))};
        if (!d)
                return nullptr;
        d->n_ref = 1;
        d->type = type;
        d->minimum_width = minimum_width;
        d->maximum_width = maximum_width;
        d->weight = weight;
        d->align_percent = align_percent;
        d->ellipsize_percent = ellipsize_percent;
        d->uppercase = uppercase;

        if (type_is_strv(type)) {
                // The list is copied in depth and the address of the copy becomes the payload. A
                // null result counts as a failure just when there was a list to copy.
                char **copy = strv_copy(static_cast<char *const *>(data));
                if (!copy && data)
                        return nullptr;
                memcpy(d->data, &copy, sizeof copy);
        } else if (size > 0)
                memcpy(d->data, data, size);
        return d.release();
}

// Makes a new record with the given value and the settings of od. The cached texts are left out on
// purpose: they belong to the old value or settings and must be made again. od itself is not
// changed and keeps its references.
TableData *table_data_copy(const TableData *od, TableDataType type, const void *data, bool uppercase) {
        OwnedTableData d{table_data_new(type, data, od->minimum_width, od->maximum_width, od->weight, od->align_percent,
                                        od->ellipsize_percent, uppercase)};
        if (!d)
                return nullptr;
        d->color = od->color;
        d->rgap_color = od->rgap_color;
        d->underline = od->underline;
        d->rgap_underline = od->rgap_underline;
        // The url is owned by each record, so it is duplicated, unlike the borrowed colour
        // pointers above. If that fails, the holder d releases the half-built record.
        if (od->url && !(d->url = strdup(od->url)))
                return nullptr;
        return TAKE_PTR(d);
}

// Returns the value in the form table_data_new() expects: the list itself for list types,
// otherwise the address of the bytes in the record. Passing d->data for a list would make
// strv_copy() read the stored pointer as if it were the first element.
const void *payload_of(const TableData *d) {
        if (type_is_strv(d->type))
                return strv_of(d);
        return d->data;
}

// Tells whether a new cell with these arguments would get a record identical to d, in which case
// the two can share one. Each property that table_data_new() sets or leaves zero has to be
// compared here; a new field needs a check too, or cells that differ in it would be merged.
bool table_data_matches(const TableData *d, TableDataType type, const void *data, size_t minimum_width,
                        size_t maximum_width, unsigned weight, unsigned align_percent, unsigned ellipsize_percent) {
        // Lists never match, because their payload is a pointer and comparing its bytes would say
        // nothing about the elements.
        if (d->type != type || type_is_strv(type))
                return false;
        if (d->minimum_width != minimum_width || d->maximum_width != maximum_width || d->weight != weight ||
            d->align_percent != align_percent || d->ellipsize_percent != ellipsize_percent)
                return false;
        // New records are uppercase exactly when they are headers, so a record whose flag was
        // edited since no longer fits.
        if (d->uppercase != (type == TABLE_HEADER))
                return false;
        // A new cell starts without decoration. Sharing a coloured or linked record would spread
        // its looks to the cell below.
        if (d->color || d->rgap_color || d->underline || d->rgap_underline || d->url)
                return false;
        size_t k = table_data_size(type, data);
        // The sizes are compared first so that memcmp() stays within both buffers: "ab" takes 3
        // bytes and "abc" takes 4, which settles it without reading on. Values of size 0 are
        // equal.
        return k == table_data_size(d->type, d->data) && (k == 0 || memcmp(d->data, data, k) == 0);
}

// The cell at cell's position made private to it. Returns 1 when it was copied, 0, -ENXIO or -ENOMEM.
int table_dedup_cell(Table *t, TableCell *cell) {
        assert_se(t);
        assert_se(cell);
        size_t i = cell_index(cell);
        if (i >= t->n_cells)
                return -ENXIO;
        TableData *od = t->data[i];
        // With a single reference no other cell can see the record, so it may be edited in place.
        if (od->n_ref == 1)
                return 0;
        TableData *d = table_data_copy(od, od->type, payload_of(od), od->uppercase);
        if (!d)
                return -ENOMEM;
        // Other cells still hold od, so this lowers its count without freeing it. Doing it after
        // the copy means that a failed allocation leaves the cell as it was.
        table_data_unref(od);
        t->data[i] = d;
        return 1;
}

// The common first step of the setters: it returns a record that no other cell shares, ready to be
// changed. On failure it returns null and *r holds the negative error; on success *r is 0 or 1,
// which the setters ignore.
TableData *private_data(Table *t, TableCell *cell, int *r) {
        *r = table_dedup_cell(t, cell);
        if (*r < 0)
                return nullptr;
        return t->data[cell_index(cell)];
}

// Appends columns to a map up to the SIZE_MAX terminator. The first one comes separately because
// it is a named argument of the callers. Repeated columns are kept, and after -ENOMEM those
// already appended stay in the map. The caller starts and ends ap.
int append_columns(size_t **map, size_t *n, size_t n_columns, size_t first, va_list ap) {
        for (size_t column = first; column != SIZE_MAX; column = va_arg(ap, size_t)) {
                assert_se(column < n_columns);
                if (!GREEDY_REALLOC(map, *n + 1))
                        return -ENOMEM;
                (*map)[(*n)++] = column;
        }
        return 0;
}

} // namespace

// Gives the number of payload bytes for a value of this type. It drives the allocation, the copy
// and the comparison of records, so all three agree on the size.
size_t table_data_size(TableDataType type, const void *data) {
        switch (cell_storage(type)) {
        case CellStorage::None:
                return 0;
        case CellStorage::String:
                // The terminating NUL is counted and thus copied, so the stored payload is a
                // complete C string. An empty string has size 1, a null one size 0.
                return data ? strlen(static_cast<const char *>(data)) + 1 : 0;
        case CellStorage::Strv:
                // This is the size of the stored pointer, not of the elements, which live in an
                // allocation of their own.
                return sizeof(char **);
        case CellStorage::Bool:
                return sizeof(bool);
        case CellStorage::Int8:
        case CellStorage::Uint8:
                return sizeof(uint8_t);
        case CellStorage::Int16:
        case CellStorage::Uint16:
                return sizeof(uint16_t);
        case CellStorage::Int32:
        case CellStorage::Uint32:
                return sizeof(uint32_t);
        case CellStorage::Int64:
        case CellStorage::Uint64:
                return sizeof(uint64_t);
        case CellStorage::InAddr:
                return sizeof(struct in_addr);
        case CellStorage::In6Addr:
                return sizeof(struct in6_addr);
        case CellStorage::Id128:
                return sizeof(vx_id128_t);
        case CellStorage::Devnum:
                return sizeof(dev_t);
        case CellStorage::Invalid:
                break;
        }
        assert_not_reached();
}

// Zeroed memory gives null maps and zero counts, so just the fields with other defaults are set
// below. The column count must not be zero, since the row and column functions divide by it.
Table *table_new_raw(size_t n_columns) {
        assert_se(n_columns > 0);
        Table *t = static_cast<Table *>(calloc(1, sizeof(Table)));
        if (!t)
                return nullptr;
        t->n_columns = n_columns;
        t->header = true;
        t->ersatz = TABLE_ERSATZ_EMPTY;
        t->width = SIZE_MAX;
        t->cell_height_max = SIZE_MAX;
        return t;
}

Table *table_new_internal(const char *first_header, ...) {
        assert_se(first_header);

        va_list ap;
        size_t n = 0;
        va_start(ap, first_header);
        // The names are walked twice: this pass counts them to size the table, the second adds the
        // cells. A va_list cannot be rewound, hence the second va_start().
        for (const char *h = first_header; h; h = va_arg(ap, const char *))
                n++;
        va_end(ap);

        OwnedTable t{table_new_raw(n)};
        if (!t)
                return nullptr;

        va_start(ap, first_header);
        for (const char *h = first_header; h; h = va_arg(ap, const char *))
                if (table_add_cell(t.get(), nullptr, TABLE_HEADER, h) < 0) {
                        // va_end() must run on this path as well; the holder t then frees the
                        // table with the cells added so far.
                        va_end(ap);
                        return nullptr;
                }
        va_end(ap);
        return TAKE_PTR(t);
}

// The first row holds the "key" and "value" headers even though the header line is switched off.
// Cells added later take their alignment from the cell above, so the 100 percent set on "key"
// carries down the whole first column unless a cell is given another value.
Table *table_new_vertical(void) {
        OwnedTable t{table_new_raw(2)};
        if (!t)
                return nullptr;
        t->vertical = true;
        t->header = false;
        if (table_add_cell_full(t.get(), nullptr, TABLE_HEADER, "key", SIZE_MAX, SIZE_MAX, UINT_MAX, 100, UINT_MAX) <
                    0 ||
            table_add_cell(t.get(), nullptr, TABLE_HEADER, "value") < 0)
                return nullptr;
        return TAKE_PTR(t);
}

// Frees the table and drops one reference per cell, so a record shared by three cells goes with
// the third. Handles and pointers from table_get() are invalid afterwards. Unset JSON names are
// null, which free() accepts.
Table *table_unref(Table *t) {
        if (!t)
                return nullptr;
        for (size_t i = 0; i < t->n_cells; i++)
                table_data_unref(t->data[i]);
        free(t->data);
        free(t->display_map);
        free(t->sort_map);
        free(t->reverse_map);
        for (size_t i = 0; i < t->n_json_fields; i++)
                free(t->json_fields[i]);
        free(t->json_fields);
        free(t);
        return nullptr;
}

// Stores the null result back into the caller's variable, so a second call on it does nothing.
void table_unrefp(Table **t) {
        if (*t)
                *t = table_unref(*t);
}

// Settles the inherited settings first, then finds or builds the record, and stores it last, so
// that a failure at any step leaves the cells unchanged. The data is copied or matched against an
// existing record, never kept by address.
int table_add_cell_full(Table *t, TableCell **ret_cell, TableDataType type, const void *data, size_t minimum_width,
                        size_t maximum_width, unsigned weight, unsigned align_percent, unsigned ellipsize_percent) {
        assert_se(t);
        assert_se(type >= 0 && type < _TABLE_DATA_TYPE_MAX);

        if (!data)
                type = TABLE_EMPTY;

        // Cells are stored row by row, so the one above lies n_columns back. With 3 columns and 7
        // cells the new cell is row 2, column 1, and index 7 - 3 = 4 is row 1, column 1. In the
        // first row there is none.
        TableData *above = t->n_cells >= t->n_columns ? t->data[t->n_cells - t->n_columns] : nullptr;
        if (minimum_width == SIZE_MAX)
                minimum_width = above ? above->minimum_width : TABLE_DEFAULT_MINIMUM_WIDTH;
        if (weight == UINT_MAX)
                weight = above ? above->weight : TABLE_DEFAULT_WEIGHT;
        if (align_percent == UINT_MAX)
                align_percent = above ? above->align_percent : TABLE_DEFAULT_ALIGN;
        if (ellipsize_percent == UINT_MAX)
                ellipsize_percent = above ? above->ellipsize_percent : TABLE_DEFAULT_ELLIPSIZE;
        assert_se(align_percent <= 100);
        assert_se(ellipsize_percent <= 100);

        OwnedTableData d;
        // A column that repeats a value from row to row thus keeps one record for the run. Just
        // the cell directly above is tried, so an equal value further up gets a record of its own.
        if (above && table_data_matches(above, type, data, minimum_width, maximum_width, weight, align_percent,
                                        ellipsize_percent))
                d.reset(table_data_ref(above));
        else {
                d.reset(table_data_new(type, data, minimum_width, maximum_width, weight, align_percent,
                                       ellipsize_percent, type == TABLE_HEADER));
                if (!d)
                        return -ENOMEM;
        }

        // Asking for at least n_columns entries makes room for the whole first row at once.
        if (!GREEDY_REALLOC(&t->data, std::max(t->n_cells + 1, t->n_columns)))
                return -ENOMEM;
        if (ret_cell)
                *ret_cell = cell_handle(t->n_cells);
        // Ownership of the reference moves into the array here, after the last step that can fail.
        t->data[t->n_cells++] = TAKE_PTR(d);
        return 0;
}

int table_add_cell_stringf_full(Table *t, TableCell **ret_cell, TableDataType type, const char *format, ...) {
        assert_se(t);
        // The formatted result is a char string, so types that store a number or a list are
        // refused.
        assert_se(IN_SET(type, TABLE_STRING, TABLE_PATH, TABLE_PATH_BASENAME, TABLE_FIELD, TABLE_HEADER));

        va_list ap;
        char *s;
        va_start(ap, format);
        int k = vasprintf(&s, format, ap);
        va_end(ap);
        if (k < 0)
                return -ENOMEM;
        // vasprintf() leaves s undefined when it fails, so the buffer is taken over after the
        // check. The cell has its own copy or shares an equal one, and the buffer is freed on
        // return.
        OwnedStr buf{s};
        return table_add_cell(t, ret_cell, type, buf.get());
}

int table_fill_empty(Table *t, size_t column) {
        assert_se(t);
        if (column >= t->n_columns)
                return -EINVAL;
        // The loop appends before it tests. With 3 columns, 4 cells and column 0, it adds 2 cells
        // and stops at 6. If the next cell already falls into column, a full row of empty cells is
        // added.
        do {
                if (int r = table_add_cell(t, nullptr, TABLE_EMPTY, nullptr); r < 0)
                        return r;
        } while (table_get_current_column(t) != column);
        return 0;
}

// Shares the whole record, including colours, url and list values, where table_add_cell_full()
// would start plain. A later setter on either cell splits them again through table_dedup_cell().
int table_dup_cell(Table *t, TableCell *cell) {
        assert_se(t);
        assert_se(cell);
        size_t i = cell_index(cell);
        if (i >= t->n_cells)
                return -ENXIO;
        if (!GREEDY_REALLOC(&t->data, std::max(t->n_cells + 1, t->n_columns)))
                return -ENOMEM;
        t->data[t->n_cells++] = table_data_ref(t->data[i]);
        return 0;
}

// Like the other setters, it changes this cell alone, but cells added below it later inherit the
// value. Cells that already exist do not follow.
int table_set_minimum_width(Table *t, TableCell *cell, size_t minimum_width) {
        int r;
        TableData *d = private_data(t, cell, &r);
        if (!d)
                return r;
        d->minimum_width = minimum_width == SIZE_MAX ? TABLE_DEFAULT_MINIMUM_WIDTH : minimum_width;
        return 0;
}

int table_set_maximum_width(Table *t, TableCell *cell, size_t maximum_width) {
        int r;
        TableData *d = private_data(t, cell, &r);
        if (!d)
                return r;
        d->maximum_width = maximum_width;
        return 0;
}

int table_set_weight(Table *t, TableCell *cell, unsigned weight) {
        int r;
        TableData *d = private_data(t, cell, &r);
        if (!d)
                return r;
        d->weight = weight == UINT_MAX ? TABLE_DEFAULT_WEIGHT : weight;
        return 0;
}

int table_set_align_percent(Table *t, TableCell *cell, unsigned percent) {
        if (percent == UINT_MAX)
                percent = TABLE_DEFAULT_ALIGN;
        assert_se(percent <= 100);
        int r;
        TableData *d = private_data(t, cell, &r);
        if (!d)
                return r;
        d->align_percent = percent;
        return 0;
}

int table_set_ellipsize_percent(Table *t, TableCell *cell, unsigned percent) {
        if (percent == UINT_MAX)
                percent = TABLE_DEFAULT_ELLIPSIZE;
        assert_se(percent <= 100);
        int r;
        TableData *d = private_data(t, cell, &r);
        if (!d)
                return r;
        d->ellipsize_percent = percent;
        return 0;
}

// Keeps the pointer without copying. An empty string is stored as null, so table_data_matches()
// sees the cell as undecorated and can still share it.
int table_set_color(Table *t, TableCell *cell, const char *color) {
        int r;
        TableData *d = private_data(t, cell, &r);
        if (!d)
                return r;
        d->color = isempty(color) ? nullptr : color;
        return 0;
}

int table_set_rgap_color(Table *t, TableCell *cell, const char *color) {
        int r;
        TableData *d = private_data(t, cell, &r);
        if (!d)
                return r;
        d->rgap_color = isempty(color) ? nullptr : color;
        return 0;
}

// The record is made private before the flag is compared, so even a call that returns 0 may have
// split it from its neighbours.
int table_set_underline(Table *t, TableCell *cell, bool b) {
        int r;
        TableData *d = private_data(t, cell, &r);
        if (!d)
                return r;
        if (d->underline == b)
                return 0;
        d->underline = b;
        return 1;
}

int table_set_rgap_underline(Table *t, TableCell *cell, bool b) {
        int r;
        TableData *d = private_data(t, cell, &r);
        if (!d)
                return r;
        if (d->rgap_underline == b)
                return 0;
        d->rgap_underline = b;
        return 1;
}

int table_set_url(Table *t, TableCell *cell, const char *url) {
        OwnedStr copy;
        // The copy is made before the cell is touched: running out of memory here changes nothing,
        // and url may even be the cell's current string, which is freed further down. A null url
        // clears the link.
        if (url && !(copy = OwnedStr{strdup(url)}))
                return -ENOMEM;
        int r;
        TableData *d = private_data(t, cell, &r);
        if (!d)
                return r;
        free(d->url);
        d->url = TAKE_PTR(copy);
        return 0;
}

int table_set_uppercase(Table *t, TableCell *cell, bool b) {
        int r;
        TableData *d = private_data(t, cell, &r);
        if (!d)
                return r;
        if (d->uppercase == b)
                return 0;
        d->uppercase = b;
        // The cached texts were made under the old flag, so they are dropped and must be built
        // anew.
        free(d->formatted);
        d->formatted = nullptr;
        free(d->formatted_plain);
        d->formatted_plain = nullptr;
        return 1;
}

// Puts a new record in place of the old one and leaves other cells that share the old one alone.
// Widths, weight, alignment, colours, url and the uppercase flag carry over; the cached text does
// not.
int table_update(Table *t, TableCell *cell, TableDataType type, const void *data) {
        assert_se(t);
        assert_se(cell);
        assert_se(type >= 0 && type < _TABLE_DATA_TYPE_MAX);
        size_t i = cell_index(cell);
        if (i >= t->n_cells)
                return -ENXIO;
        if (!data)
                type = TABLE_EMPTY;
        TableData *od = t->data[i];
        TableData *d = table_data_copy(od, type, data, od->uppercase);
        if (!d)
                return -ENOMEM;
        // The new record is complete before the old one is released, so data may point into the
        // old value.
        table_data_unref(od);
        t->data[i] = d;
        return 0;
}

void table_set_header(Table *t, bool b) {
        assert_se(t);
        t->header = b;
}

void table_set_width(Table *t, size_t width) {
        assert_se(t);
        t->width = width;
}

// A height of zero is refused, so a cell keeps at least one line.
void table_set_cell_height_max(Table *t, size_t height) {
        assert_se(t);
        assert_se(height >= 1);
        t->cell_height_max = height;
}

void table_set_ersatz_string(Table *t, TableErsatz ersatz) {
        assert_se(t);
        assert_se(ersatz >= 0 && ersatz < _TABLE_ERSATZ_MAX);
        t->ersatz = ersatz;
}

// A second call adds to the earlier selection instead of replacing it. The order of the arguments
// is the order in the map.
int table_set_display_internal(Table *t, size_t first_column, ...) {
        assert_se(t);
        va_list ap;
        va_start(ap, first_column);
        int r = append_columns(&t->display_map, &t->n_display_map, t->n_columns, first_column, ap);
        va_end(ap);
        return r;
}

int table_hide_column_from_display_internal(Table *t, ...) {
        assert_se(t);
        // Without a map there is nothing to remove from, so one listing all columns in order is
        // made first. An existing selection is narrowed and keeps its order.
        if (!t->display_map) {
                if (!GREEDY_REALLOC(&t->display_map, t->n_columns))
                        return -ENOMEM;
                for (size_t i = 0; i < t->n_columns; i++)
                        t->display_map[i] = i;
                t->n_display_map = t->n_columns;
        }

        va_list ap;
        va_start(ap, t);
        for (size_t column = va_arg(ap, size_t); column != SIZE_MAX; column = va_arg(ap, size_t)) {
                // Compacts the map in place; k never passes i, so no entry is overwritten before
                // it is read. Hiding column 1 of {0, 1, 2, 3} leaves {0, 2, 3} and a count of 3.
                // Repeated entries of the column all go, and a column not in the map changes
                // nothing.
                size_t k = 0;
                for (size_t i = 0; i < t->n_display_map; i++)
                        if (t->display_map[i] != column)
                                t->display_map[k++] = t->display_map[i];
                t->n_display_map = k;
        }
        va_end(ap);
        return 0;
}

// Keys are appended in argument order, and later calls add further keys behind the earlier ones.
int table_set_sort_internal(Table *t, size_t first_column, ...) {
        assert_se(t);
        va_list ap;
        va_start(ap, first_column);
        int r = append_columns(&t->sort_map, &t->n_sort_map, t->n_columns, first_column, ap);
        va_end(ap);
        return r;
}

int table_set_reverse(Table *t, size_t column, bool b) {
        assert_se(t);
        assert_se(column < t->n_columns);
        // The map is indexed by column number, not by position among the sort keys. It is
        // allocated with the first true flag; its zeroed entries leave the other columns
        // unreversed.
        if (!t->reverse_map) {
                if (!b)
                        return 0;
                t->reverse_map = static_cast<bool *>(calloc(t->n_columns, sizeof(bool)));
                if (!t->reverse_map)
                        return -ENOMEM;
        }
        t->reverse_map[column] = b;
        return 0;
}

// The names sit in a sparse array that grows to the highest index set. The index is not held to
// the column count, because in a vertical table it counts data rows.
int table_set_json_field_name(Table *t, size_t index, const char *name) {
        assert_se(t);
        if (!name) {
                if (index >= t->n_json_fields)
                        return 0;
                free(t->json_fields[index]);
                t->json_fields[index] = nullptr;
                return 1;
        }

        if (index < t->n_json_fields && t->json_fields[index] && strcmp(t->json_fields[index], name) == 0)
                return 0;
        // Copying before the array grows means that a failure leaves both the old name and the
        // count intact.
        OwnedStr copy{strdup(name)};
        if (!copy)
                return -ENOMEM;
        if (index >= t->n_json_fields) {
                if (!GREEDY_REALLOC(&t->json_fields, index + 1))
                        return -ENOMEM;
                // Grown memory is not relied on to be zero, so the gap is cleared. Setting index 3
                // with one name present nulls entries 1 to 3 and raises the count to 4, which also
                // makes the free() below harmless.
                for (size_t i = t->n_json_fields; i <= index; i++)
                        t->json_fields[i] = nullptr;
                t->n_json_fields = index + 1;
        }
        free(t->json_fields[index]);
        t->json_fields[index] = TAKE_PTR(copy);
        return 1;
}

// Counts complete rows, the header row included: 7 cells in 3 columns give 2.
size_t table_get_rows(Table *t) {
        if (!t)
                return 0;
        return t->n_cells / t->n_columns;
}

size_t table_get_columns(Table *t) {
        return t ? t->n_columns : 0;
}

// The column the next cell will fall into: 7 cells in 3 columns give 1. The result is 0 when the
// last row is complete.
size_t table_get_current_column(Table *t) {
        return t ? t->n_cells % t->n_columns : 0;
}

// Returns null for a position outside the table, including the places of an unfinished last row
// that have no cell yet.
TableCell *table_get_cell(Table *t, size_t row, size_t column) {
        assert_se(t);
        if (column >= t->n_columns)
                return nullptr;
        // Rules out overflow in the product below, which could otherwise wrap round to the index
        // of an existing cell.
        if (row > (SIZE_MAX - column) / t->n_columns)
                return nullptr;
        size_t i = row * t->n_columns + column;
        if (i >= t->n_cells)
                return nullptr;
        return cell_handle(i);
}

// The record may serve several cells, so a caller that wants to change one cell must go through
// the setters and not write to the result.
TableData *table_get_data(Table *t, TableCell *cell) {
        assert_se(t);
        if (!cell)
                return nullptr;
        size_t i = cell_index(cell);
        if (i >= t->n_cells)
                return nullptr;
        return t->data[i];
}

// Points into the cell's record, so the result is good until the cell is updated, split from a
// shared record or freed. For list types the bytes there hold the char ** pointer.
const void *table_get(Table *t, TableCell *cell) {
        TableData *d = table_get_data(t, cell);
        return d ? d->data : nullptr;
}

const void *table_get_at(Table *t, size_t row, size_t column) {
        TableCell *cell = table_get_cell(t, row, column);
        return cell ? table_get(t, cell) : nullptr;
}

namespace {

// A cell's value as table_add_many() reads it from its arguments.
union CellArgument {
        uint64_t u64;
        int64_t i64;
        uint32_t u32;
        int32_t i32;
        uint16_t u16;
        int16_t i16;
        uint8_t u8;
        int8_t i8;
        bool b;
        vx_id128_t id128;
        InAddrUnion address;
};

// Reads one value of type, as C promotes it in a variadic call. Returns what the cell is made from: buf,
// the argument itself, or NULL for an empty cell.
const void *read_cell_argument(TableDataType type, va_list *ap, CellArgument *buf) {
        switch (cell_storage(type)) {
        case CellStorage::None:
                return nullptr;
        case CellStorage::String:
                return va_arg(*ap, const char *);
        case CellStorage::Strv:
                return va_arg(*ap, char **);
        case CellStorage::Bool:
                // Types narrower than int arrive as int, and asking va_arg() for bool itself would
                // be undefined.
                buf->b = va_arg(*ap, int);
                return buf;
        case CellStorage::Int8: {
                int x = va_arg(*ap, int);
                // The value is checked before it is narrowed: 200 for an 8-bit signed cell stops
                // the program instead of turning into -56.
                assert_se(x >= INT8_MIN && x <= INT8_MAX);
                buf->i8 = static_cast<int8_t>(x);
                return buf;
        }
        case CellStorage::Int16: {
                int x = va_arg(*ap, int);
                assert_se(x >= INT16_MIN && x <= INT16_MAX);
                buf->i16 = static_cast<int16_t>(x);
                return buf;
        }
        case CellStorage::Int32:
                buf->i32 = va_arg(*ap, int);
                return buf;
        case CellStorage::Int64:
                buf->i64 = va_arg(*ap, int64_t);
                return buf;
        case CellStorage::Uint8: {
                int x = va_arg(*ap, int);
                assert_se(x >= 0 && x <= UINT8_MAX);
                buf->u8 = static_cast<uint8_t>(x);
                return buf;
        }
        case CellStorage::Uint16: {
                int x = va_arg(*ap, int);
                assert_se(x >= 0 && x <= UINT16_MAX);
                buf->u16 = static_cast<uint16_t>(x);
                return buf;
        }
        case CellStorage::Uint32:
                buf->u32 = va_arg(*ap, unsigned);
                return buf;
        case CellStorage::Uint64:
        case CellStorage::Devnum:
                buf->u64 = va_arg(*ap, uint64_t);
                return buf;
        case CellStorage::InAddr:
        case CellStorage::In6Addr: {
                const InAddrUnion *a = va_arg(*ap, const InAddrUnion *);
                if (!a)
                        return nullptr;
                // The whole union is copied whichever family is meant. Its members share one start
                // address, so table_data_size() then picks the first 4 or 16 bytes by type.
                buf->address = *a;
                return buf;
        }
        case CellStorage::Id128:
                buf->id128 = va_arg(*ap, vx_id128_t);
                return buf;
        case CellStorage::Invalid:
                break;
        }
        assert_not_reached();
}

// Applies one control code of table_add_many() to the last cell it added.
int apply_control_code(Table *t, TableCell *last, int code, va_list *ap) {
        switch (code) {
        case TABLE_SET_MINIMUM_WIDTH:
                return table_set_minimum_width(t, last, va_arg(*ap, size_t));
        case TABLE_SET_MAXIMUM_WIDTH:
                return table_set_maximum_width(t, last, va_arg(*ap, size_t));
        case TABLE_SET_WEIGHT:
                return table_set_weight(t, last, va_arg(*ap, unsigned));
        case TABLE_SET_ALIGN_PERCENT:
                return table_set_align_percent(t, last, va_arg(*ap, unsigned));
        case TABLE_SET_ELLIPSIZE_PERCENT:
                return table_set_ellipsize_percent(t, last, va_arg(*ap, unsigned));
        case TABLE_SET_COLOR:
                return table_set_color(t, last, va_arg(*ap, const char *));
        case TABLE_SET_RGAP_COLOR:
                return table_set_rgap_color(t, last, va_arg(*ap, const char *));
        case TABLE_SET_BOTH_COLORS: {
                const char *c = va_arg(*ap, const char *);
                // One argument serves both settings, so it is read once into c; a second va_arg()
                // would consume the next code of the call.
                int r = table_set_color(t, last, c);
                return r < 0 ? r : table_set_rgap_color(t, last, c);
        }
        case TABLE_SET_UNDERLINE:
                return table_set_underline(t, last, va_arg(*ap, int));
        case TABLE_SET_RGAP_UNDERLINE:
                return table_set_rgap_underline(t, last, va_arg(*ap, int));
        case TABLE_SET_BOTH_UNDERLINES: {
                bool b = va_arg(*ap, int);
                int r = table_set_underline(t, last, b);
                return r < 0 ? r : table_set_rgap_underline(t, last, b);
        }
        case TABLE_SET_URL:
                return table_set_url(t, last, va_arg(*ap, const char *));
        case TABLE_SET_UPPERCASE:
                return table_set_uppercase(t, last, va_arg(*ap, int));
        case TABLE_SET_JSON_FIELD_NAME: {
                const char *name = va_arg(*ap, const char *);
                size_t i = cell_index(last);
                // Row 0 of a vertical table is the header row, so the data rows are numbered from
                // the next one. With 2 columns, cell index 5 is row 2 and names field 5 / 2 - 1 =
                // 1.
                if (t->vertical) {
                        assert_se(i >= t->n_columns);
                        return table_set_json_field_name(t, i / t->n_columns - 1, name);
                }
                // In an ordinary table the names belong to columns, so the code is accepted just
                // after a cell of the first row, where index and column are the same.
                assert_se(i < t->n_columns);
                return table_set_json_field_name(t, i, name);
        }
        default:
                assert_not_reached();
        }
}

} // namespace

// Walks the argument list, where a type code is followed by its value, if it has one, and a
// control code by its setting. The helpers get a pointer to ap so that what they read is also
// consumed here. A value of the wrong width would shift all that follows.
int table_add_many_internal(Table *t, int first_type, ...) {
        assert_se(t);

        TableCell *last = nullptr;
        va_list ap;
        va_start(ap, first_type);
        int r = 0;
        for (int type = first_type; type != _TABLE_DATA_TYPE_MAX; type = va_arg(ap, int)) {
                assert_se(type >= 0 && type <= TABLE_SET_JSON_FIELD_NAME);
                if (type < _TABLE_DATA_TYPE_MAX) {
                        // buf needs to live just until table_add_cell() returns, since the value
                        // is copied into a record or matched there.
                        CellArgument buf;
                        const void *data = read_cell_argument(static_cast<TableDataType>(type), &ap, &buf);
                        r = table_add_cell(t, &last, static_cast<TableDataType>(type), data);
                } else {
                        // A control code needs a cell added earlier in this same call; cells from
                        // previous calls do not count.
                        assert_se(last);
                        r = apply_control_code(t, last, type, &ap);
                }
                if (r < 0)
                        break;
                // Setters may return 1 for a change, which must not leak out as the result of the
                // call.
                r = 0;
        }
        va_end(ap);
        return r;
}
