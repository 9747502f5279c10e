// Tables for the command-line tools: the cell model, cell texts and row order, layout and JSON.
#include "format-table.h"

#include <ctype.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "ellipsize.h"
#include "fileio.h"
#include "format-ifname.h"
#include "format-util.h"
#include "glyph-util.h"
#include "in-addr-util.h"
#include "log.h"
#include "memstream-util.h"
#include "path-util.h"
#include "pretty-print.h"
#include "signal-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "terminal-util.h"
#include "time-format.h"
#include "user-util.h"
#include "utf8.h"

struct TableData {
        unsigned n_ref;
        TableDataType type;

        size_t minimum_width;
        size_t maximum_width;
        size_t formatted_for_width;
        unsigned weight;
        unsigned ellipsize_percent;
        unsigned align_percent;

        bool uppercase;
        bool underline;
        bool rgap_underline;

        const char *color;
        const char *rgap_color;
        char *url;
        char *formatted;
        // The text without upper-casing, for the rare caller that avoids it on an upper-cased cell.
        char *formatted_plain;

        alignas(16) uint8_t data[];
};

struct Table {
        size_t n_columns;
        size_t n_cells;

        bool header;
        bool vertical;
        TableErsatz ersatz;

        size_t width;
        size_t cell_height_max;

        TableData **data;

        size_t *display_map;
        size_t n_display_map;

        size_t *sort_map;
        size_t n_sort_map;

        char **json_fields;
        size_t n_json_fields;

        bool *reverse_map;
};

namespace {

constexpr size_t TABLE_DEFAULT_MINIMUM_WIDTH = 1;
constexpr unsigned TABLE_DEFAULT_WEIGHT = 100;
constexpr unsigned TABLE_DEFAULT_ALIGN = 0;
constexpr unsigned TABLE_DEFAULT_ELLIPSIZE = 100;

constexpr const char *ANSI_BRIGHT_BLUE = "\033[0;94m";
constexpr const char *ANSI_UNDERLINE = "\033[4m";
constexpr const char *ANSI_UNDERLINE_GREY = "\033[4m\033[58:5:245m";

size_t cell_index(TableCell *cell) {
        return reinterpret_cast<uintptr_t>(cell) - 1;
}

TableCell *cell_handle(size_t index) {
        return reinterpret_cast<TableCell *>(static_cast<uintptr_t>(index) + 1);
}

template <class T>
T value_of(const TableData *d) {
        T v;
        memcpy(&v, d->data, sizeof v);
        return v;
}

const char *string_of(const TableData *d) {
        return reinterpret_cast<const char *>(d->data);
}

char **strv_of(const TableData *d) {
        return value_of<char **>(d);
}

bool type_is_string(TableDataType t) {
        return IN_SET(t, TABLE_STRING, TABLE_HEADER, TABLE_FIELD, TABLE_PATH, TABLE_PATH_BASENAME);
}

bool type_is_strv(TableDataType t) {
        return IN_SET(t, TABLE_STRV, TABLE_STRV_WRAPPED);
}

TableData *table_data_ref(TableData *d) {
        if (d)
                d->n_ref++;
        return d;
}

TableData *table_data_unref(TableData *d) {
        if (!d)
                return nullptr;
        assert_se(d->n_ref > 0);
        if (--d->n_ref > 0)
                return nullptr;
        free(d->formatted);
        free(d->formatted_plain);
        free(d->url);
        if (type_is_strv(d->type))
                strv_free(strv_of(d));
        free(d);
        return nullptr;
}

using OwnedTableData = Owned<TableData, table_data_unref>;

TableData *table_data_new(TableDataType type, const void *data, size_t minimum_width, size_t maximum_width,
                          unsigned weight, unsigned align_percent, unsigned ellipsize_percent, bool uppercase) {
        size_t size = table_data_size(type, data);
        void *p = calloc(1, offsetof(TableData, data) + std::max(size, sizeof(char **)));
        if (!p)
                return nullptr;
        TableData *d = static_cast<TableData *>(p);
        d->n_ref = 1;
        d->type = type;
        d->minimum_width = minimum_width;
        d->maximum_width = maximum_width;
        d->weight = weight;
        d->align_percent = align_percent;
        d->ellipsize_percent = ellipsize_percent;
        d->uppercase = uppercase;

        if (type_is_strv(type)) {
                char **copy = strv_copy(static_cast<char *const *>(data));
                if (!copy && data) {
                        free(d);
                        return nullptr;
                }
                memcpy(d->data, &copy, sizeof copy);
        } else if (size > 0)
                memcpy(d->data, data, size);
        return d;
}

TableData *table_data_copy(const TableData *od, TableDataType type, const void *data, bool uppercase) {
        OwnedTableData d{table_data_new(type, data, od->minimum_width, od->maximum_width, od->weight, od->align_percent,
                                        od->ellipsize_percent, uppercase)};
        if (!d)
                return nullptr;
        d->color = od->color;
        d->rgap_color = od->rgap_color;
        d->underline = od->underline;
        d->rgap_underline = od->rgap_underline;
        if (od->url && !(d->url = strdup(od->url)))
                return nullptr;
        return d.release();
}

const void *payload_of(const TableData *d) {
        if (type_is_strv(d->type))
                return strv_of(d);
        return d->data;
}

bool table_data_matches(const TableData *d, TableDataType type, const void *data, size_t minimum_width,
                        size_t maximum_width, unsigned weight, unsigned align_percent, unsigned ellipsize_percent) {
        if (d->type != type || type_is_strv(type))
                return false;
        if (d->minimum_width != minimum_width || d->maximum_width != maximum_width || d->weight != weight ||
            d->align_percent != align_percent || d->ellipsize_percent != ellipsize_percent)
                return false;
        if (d->uppercase != (type == TABLE_HEADER))
                return false;
        if (d->color || d->rgap_color || d->underline || d->rgap_underline || d->url)
                return false;
        size_t k = table_data_size(type, data);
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
        if (od->n_ref == 1)
                return 0;
        TableData *d = table_data_copy(od, od->type, payload_of(od), od->uppercase);
        if (!d)
                return -ENOMEM;
        table_data_unref(od);
        t->data[i] = d;
        return 1;
}

TableData *private_data(Table *t, TableCell *cell, int *r) {
        *r = table_dedup_cell(t, cell);
        if (*r < 0)
                return nullptr;
        return t->data[cell_index(cell)];
}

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

size_t table_data_size(TableDataType type, const void *data) {
        switch (type) {
        case TABLE_EMPTY:
                return 0;
        case TABLE_STRING:
        case TABLE_HEADER:
        case TABLE_FIELD:
        case TABLE_PATH:
        case TABLE_PATH_BASENAME:
                return data ? strlen(static_cast<const char *>(data)) + 1 : 0;
        case TABLE_STRV:
        case TABLE_STRV_WRAPPED:
                return sizeof(char **);
        case TABLE_BOOLEAN:
        case TABLE_BOOLEAN_CHECKMARK:
                return sizeof(bool);
        case TABLE_TIMESTAMP:
        case TABLE_TIMESTAMP_UTC:
        case TABLE_TIMESTAMP_RELATIVE:
        case TABLE_TIMESTAMP_RELATIVE_MONOTONIC:
        case TABLE_TIMESTAMP_LEFT:
        case TABLE_TIMESTAMP_DATE:
        case TABLE_TIMESPAN:
        case TABLE_TIMESPAN_MSEC:
        case TABLE_TIMESPAN_DAY:
                return sizeof(usec_t);
        case TABLE_SIZE:
        case TABLE_BPS:
        case TABLE_INT64:
        case TABLE_UINT64:
        case TABLE_UINT64_HEX:
                return sizeof(uint64_t);
        case TABLE_INT8:
        case TABLE_UINT8:
                return sizeof(uint8_t);
        case TABLE_INT16:
        case TABLE_UINT16:
                return sizeof(uint16_t);
        case TABLE_INT:
        case TABLE_INT32:
        case TABLE_UINT:
        case TABLE_UINT32:
        case TABLE_UINT32_HEX:
        case TABLE_PERCENT:
        case TABLE_IFINDEX:
        case TABLE_UID:
        case TABLE_GID:
        case TABLE_PID:
        case TABLE_SIGNAL:
        case TABLE_MODE:
        case TABLE_MODE_INODE_TYPE:
                return sizeof(uint32_t);
        case TABLE_IN_ADDR:
                return sizeof(struct in_addr);
        case TABLE_IN6_ADDR:
                return sizeof(struct in6_addr);
        case TABLE_ID128:
        case TABLE_UUID:
                return sizeof(vx_id128_t);
        case TABLE_DEVNUM:
                return sizeof(dev_t);
        default:
                assert_not_reached();
        }
}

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
        for (const char *h = first_header; h; h = va_arg(ap, const char *))
                n++;
        va_end(ap);

        OwnedTable t{table_new_raw(n)};
        if (!t)
                return nullptr;

        va_start(ap, first_header);
        for (const char *h = first_header; h; h = va_arg(ap, const char *))
                if (table_add_cell(t.get(), nullptr, TABLE_HEADER, h) < 0) {
                        va_end(ap);
                        return nullptr;
                }
        va_end(ap);
        return t.release();
}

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
        return t.release();
}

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

void table_unrefp(Table **t) {
        if (*t)
                *t = table_unref(*t);
}

int table_add_cell_full(Table *t, TableCell **ret_cell, TableDataType type, const void *data, size_t minimum_width,
                        size_t maximum_width, unsigned weight, unsigned align_percent, unsigned ellipsize_percent) {
        assert_se(t);
        assert_se(type >= 0 && type < _TABLE_DATA_TYPE_MAX);

        if (!data)
                type = TABLE_EMPTY;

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
        if (above && table_data_matches(above, type, data, minimum_width, maximum_width, weight, align_percent,
                                        ellipsize_percent))
                d.reset(table_data_ref(above));
        else {
                d.reset(table_data_new(type, data, minimum_width, maximum_width, weight, align_percent,
                                       ellipsize_percent, type == TABLE_HEADER));
                if (!d)
                        return -ENOMEM;
        }

        if (!GREEDY_REALLOC(&t->data, std::max(t->n_cells + 1, t->n_columns)))
                return -ENOMEM;
        if (ret_cell)
                *ret_cell = cell_handle(t->n_cells);
        t->data[t->n_cells++] = d.release();
        return 0;
}

int table_add_cell_stringf_full(Table *t, TableCell **ret_cell, TableDataType type, const char *format, ...) {
        assert_se(t);
        assert_se(IN_SET(type, TABLE_STRING, TABLE_PATH, TABLE_PATH_BASENAME, TABLE_FIELD, TABLE_HEADER));

        va_list ap;
        char *s;
        va_start(ap, format);
        int k = vasprintf(&s, format, ap);
        va_end(ap);
        if (k < 0)
                return -ENOMEM;
        OwnedStr buf{s};
        return table_add_cell(t, ret_cell, type, buf.get());
}

int table_fill_empty(Table *t, size_t column) {
        assert_se(t);
        if (column >= t->n_columns)
                return -EINVAL;
        do {
                if (int r = table_add_cell(t, nullptr, TABLE_EMPTY, nullptr); r < 0)
                        return r;
        } while (table_get_current_column(t) != column);
        return 0;
}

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
        if (url && !(copy = OwnedStr{strdup(url)}))
                return -ENOMEM;
        int r;
        TableData *d = private_data(t, cell, &r);
        if (!d)
                return r;
        free(d->url);
        d->url = copy.release();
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
        free(d->formatted);
        d->formatted = nullptr;
        free(d->formatted_plain);
        d->formatted_plain = nullptr;
        return 1;
}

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
                size_t k = 0;
                for (size_t i = 0; i < t->n_display_map; i++)
                        if (t->display_map[i] != column)
                                t->display_map[k++] = t->display_map[i];
                t->n_display_map = k;
        }
        va_end(ap);
        return 0;
}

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
        OwnedStr copy{strdup(name)};
        if (!copy)
                return -ENOMEM;
        if (index >= t->n_json_fields) {
                if (!GREEDY_REALLOC(&t->json_fields, index + 1))
                        return -ENOMEM;
                for (size_t i = t->n_json_fields; i <= index; i++)
                        t->json_fields[i] = nullptr;
                t->n_json_fields = index + 1;
        }
        free(t->json_fields[index]);
        t->json_fields[index] = copy.release();
        return 1;
}

size_t table_get_rows(Table *t) {
        if (!t)
                return 0;
        return t->n_cells / t->n_columns;
}

size_t table_get_columns(Table *t) {
        return t ? t->n_columns : 0;
}

size_t table_get_current_column(Table *t) {
        return t ? t->n_cells % t->n_columns : 0;
}

TableCell *table_get_cell(Table *t, size_t row, size_t column) {
        assert_se(t);
        if (column >= t->n_columns)
                return nullptr;
        if (row > (SIZE_MAX - column) / t->n_columns)
                return nullptr;
        size_t i = row * t->n_columns + column;
        if (i >= t->n_cells)
                return nullptr;
        return cell_handle(i);
}

TableData *table_get_data(Table *t, TableCell *cell) {
        assert_se(t);
        if (!cell)
                return nullptr;
        size_t i = cell_index(cell);
        if (i >= t->n_cells)
                return nullptr;
        return t->data[i];
}

const void *table_get(Table *t, TableCell *cell) {
        TableData *d = table_get_data(t, cell);
        return d ? d->data : nullptr;
}

const void *table_get_at(Table *t, size_t row, size_t column) {
        TableCell *cell = table_get_cell(t, row, column);
        return cell ? table_get(t, cell) : nullptr;
}

int table_add_many_internal(Table *t, TableDataType first_type, ...) {
        assert_se(t);

        TableCell *last = nullptr;
        va_list ap;
        va_start(ap, first_type);
        int r = 0;
        for (int type = first_type; type != _TABLE_DATA_TYPE_MAX; type = va_arg(ap, int)) {
                assert_se(type >= 0 && type <= TABLE_SET_JSON_FIELD_NAME);
                if (type > _TABLE_DATA_TYPE_MAX)
                        assert_se(last);

                union {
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
                        char **strv;
                } buf;
                const void *data = &buf;

                switch (type) {
                case TABLE_EMPTY:
                        data = nullptr;
                        break;
                case TABLE_STRING:
                case TABLE_HEADER:
                case TABLE_FIELD:
                case TABLE_PATH:
                case TABLE_PATH_BASENAME:
                        data = va_arg(ap, const char *);
                        break;
                case TABLE_STRV:
                case TABLE_STRV_WRAPPED:
                        data = va_arg(ap, char **);
                        break;
                case TABLE_BOOLEAN:
                case TABLE_BOOLEAN_CHECKMARK:
                        buf.b = va_arg(ap, int);
                        break;
                case TABLE_TIMESTAMP:
                case TABLE_TIMESTAMP_UTC:
                case TABLE_TIMESTAMP_RELATIVE:
                case TABLE_TIMESTAMP_RELATIVE_MONOTONIC:
                case TABLE_TIMESTAMP_LEFT:
                case TABLE_TIMESTAMP_DATE:
                case TABLE_TIMESPAN:
                case TABLE_TIMESPAN_MSEC:
                case TABLE_TIMESPAN_DAY:
                case TABLE_SIZE:
                case TABLE_BPS:
                case TABLE_UINT64:
                case TABLE_UINT64_HEX:
                case TABLE_DEVNUM:
                        buf.u64 = va_arg(ap, uint64_t);
                        break;
                case TABLE_INT64:
                        buf.i64 = va_arg(ap, int64_t);
                        break;
                case TABLE_INT:
                case TABLE_INT32:
                case TABLE_PERCENT:
                case TABLE_IFINDEX:
                case TABLE_PID:
                case TABLE_SIGNAL:
                        buf.i32 = va_arg(ap, int);
                        break;
                case TABLE_INT8: {
                        int x = va_arg(ap, int);
                        assert_se(x >= INT8_MIN && x <= INT8_MAX);
                        buf.i8 = static_cast<int8_t>(x);
                        break;
                }
                case TABLE_INT16: {
                        int x = va_arg(ap, int);
                        assert_se(x >= INT16_MIN && x <= INT16_MAX);
                        buf.i16 = static_cast<int16_t>(x);
                        break;
                }
                case TABLE_UINT8: {
                        int x = va_arg(ap, int);
                        assert_se(x >= 0 && x <= UINT8_MAX);
                        buf.u8 = static_cast<uint8_t>(x);
                        break;
                }
                case TABLE_UINT16: {
                        int x = va_arg(ap, int);
                        assert_se(x >= 0 && x <= UINT16_MAX);
                        buf.u16 = static_cast<uint16_t>(x);
                        break;
                }
                case TABLE_UINT:
                case TABLE_UINT32:
                case TABLE_UINT32_HEX:
                case TABLE_UID:
                case TABLE_GID:
                case TABLE_MODE:
                case TABLE_MODE_INODE_TYPE:
                        buf.u32 = va_arg(ap, unsigned);
                        break;
                case TABLE_IN_ADDR:
                case TABLE_IN6_ADDR: {
                        const InAddrUnion *a = va_arg(ap, const InAddrUnion *);
                        if (a)
                                buf.address = *a;
                        else
                                data = nullptr;
                        break;
                }
                case TABLE_ID128:
                case TABLE_UUID:
                        buf.id128 = va_arg(ap, vx_id128_t);
                        break;

                case TABLE_SET_MINIMUM_WIDTH:
                        r = table_set_minimum_width(t, last, va_arg(ap, size_t));
                        break;
                case TABLE_SET_MAXIMUM_WIDTH:
                        r = table_set_maximum_width(t, last, va_arg(ap, size_t));
                        break;
                case TABLE_SET_WEIGHT:
                        r = table_set_weight(t, last, va_arg(ap, unsigned));
                        break;
                case TABLE_SET_ALIGN_PERCENT:
                        r = table_set_align_percent(t, last, va_arg(ap, unsigned));
                        break;
                case TABLE_SET_ELLIPSIZE_PERCENT:
                        r = table_set_ellipsize_percent(t, last, va_arg(ap, unsigned));
                        break;
                case TABLE_SET_COLOR:
                        r = table_set_color(t, last, va_arg(ap, const char *));
                        break;
                case TABLE_SET_RGAP_COLOR:
                        r = table_set_rgap_color(t, last, va_arg(ap, const char *));
                        break;
                case TABLE_SET_BOTH_COLORS: {
                        const char *c = va_arg(ap, const char *);
                        r = table_set_color(t, last, c);
                        if (r >= 0)
                                r = table_set_rgap_color(t, last, c);
                        break;
                }
                case TABLE_SET_UNDERLINE:
                        r = table_set_underline(t, last, va_arg(ap, int));
                        break;
                case TABLE_SET_RGAP_UNDERLINE:
                        r = table_set_rgap_underline(t, last, va_arg(ap, int));
                        break;
                case TABLE_SET_BOTH_UNDERLINES: {
                        bool b = va_arg(ap, int);
                        r = table_set_underline(t, last, b);
                        if (r >= 0)
                                r = table_set_rgap_underline(t, last, b);
                        break;
                }
                case TABLE_SET_URL:
                        r = table_set_url(t, last, va_arg(ap, const char *));
                        break;
                case TABLE_SET_UPPERCASE:
                        r = table_set_uppercase(t, last, va_arg(ap, int));
                        break;
                case TABLE_SET_JSON_FIELD_NAME: {
                        const char *name = va_arg(ap, const char *);
                        size_t i = cell_index(last);
                        if (t->vertical) {
                                assert_se(i >= t->n_columns);
                                r = table_set_json_field_name(t, i / t->n_columns - 1, name);
                        } else {
                                assert_se(i < t->n_columns);
                                r = table_set_json_field_name(t, i, name);
                        }
                        break;
                }
                default:
                        assert_not_reached();
                }

                if (type < _TABLE_DATA_TYPE_MAX)
                        r = table_add_cell(t, &last, static_cast<TableDataType>(type), data);
                if (r < 0)
                        break;
                r = 0;
        }
        va_end(ap);
        return r;
}

// Cell texts, colours and row order.

namespace {

// Copies text into the cell's cache. Returns the cached text or NULL.
const char *cache(char **slot, char *text) {
        free(*slot);
        return *slot = text;
}

const char *cache_copy(char **slot, const char *text) {
        char *s = strdup(text);
        return s ? cache(slot, s) : nullptr;
}

char *wrap_strv(char **l, size_t width) {
        std::string out;
        size_t line = 0;
        bool begun = false;
        for (char **i = l; i && *i; i++) {
                size_t w = utf8_console_width(*i);
                if (!begun) {
                        line = w;
                        begun = true;
                } else if (w != SIZE_MAX && line != SIZE_MAX && line + 1 <= width && w <= width - line - 1) {
                        out += ' ';
                        line = line + 1 + w;
                } else {
                        out += '\n';
                        line = w;
                }
                out += *i;
        }
        return strdup(out.c_str());
}

// The text of a string type, upper-cased and with the field colon as the cell asks.
char *format_string(const TableData *d, bool uppercase) {
        const char *s = string_of(d);
        OwnedStr base;
        if (d->type == TABLE_PATH_BASENAME && path_extract_filename(s, base.put()) >= 0)
                s = base.get();

        std::string text = s;
        if (uppercase)
                for (char &c : text)
                        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (d->type == TABLE_FIELD)
                text += ':';
        return strdup(text.c_str());
}

} // namespace

const char *table_ersatz_string(const Table *t) {
        switch (t->ersatz) {
        case TABLE_ERSATZ_EMPTY:
                return "";
        case TABLE_ERSATZ_DASH:
                return "-";
        case TABLE_ERSATZ_UNSET:
                return "(unset)";
        case TABLE_ERSATZ_NA:
                return "n/a";
        default:
                assert_not_reached();
        }
}

const char *table_data_format(Table *t, TableData *d, bool avoid_uppercasing, size_t column_width, bool *have_soft) {
        assert_se(t);
        assert_se(d);

        if (type_is_string(d->type)) {
                bool upper = d->uppercase && !avoid_uppercasing;
                if (!upper && IN_SET(d->type, TABLE_STRING, TABLE_HEADER, TABLE_PATH))
                        return string_of(d);
                char **slot = upper || !d->uppercase ? &d->formatted : &d->formatted_plain;
                if (*slot)
                        return *slot;
                return cache(slot, format_string(d, upper));
        }

        if (d->type == TABLE_STRV_WRAPPED) {
                if (strv_isempty(strv_of(d)))
                        return table_ersatz_string(t);
                if (d->formatted && d->formatted_for_width == column_width)
                        return d->formatted;
                const char *s = cache(&d->formatted, wrap_strv(strv_of(d), column_width));
                if (!s)
                        return nullptr;
                d->formatted_for_width = column_width;
                if (have_soft)
                        *have_soft = true;
                return s;
        }

        if (d->formatted)
                return d->formatted;

        char buf[std::max({FORMAT_TIMESTAMP_RELATIVE_MAX, FORMAT_TIMESPAN_MAX, FORMAT_BYTES_MAX + 3,
                           static_cast<unsigned>(VX_ID128_UUID_STRING_MAX), 64U})];
        const char *s = nullptr;
        switch (d->type) {
        case TABLE_EMPTY:
                return table_ersatz_string(t);

        case TABLE_STRV: {
                char **l = strv_of(d);
                if (strv_isempty(l))
                        return table_ersatz_string(t);
                OwnedStr joined{strv_join(l, "\n")};
                if (!joined)
                        return nullptr;
                return cache(&d->formatted, joined.release());
        }

        case TABLE_BOOLEAN:
                return value_of<bool>(d) ? "yes" : "no";
        case TABLE_BOOLEAN_CHECKMARK:
                return special_glyph(value_of<bool>(d) ? SPECIAL_GLYPH_CHECK_MARK : SPECIAL_GLYPH_BALLOT_X);

        case TABLE_TIMESTAMP:
        case TABLE_TIMESTAMP_UTC:
        case TABLE_TIMESTAMP_DATE:
                s = format_timestamp_style(buf, sizeof buf, value_of<usec_t>(d),
                                           d->type == TABLE_TIMESTAMP       ? TIMESTAMP_PRETTY
                                           : d->type == TABLE_TIMESTAMP_UTC ? TIMESTAMP_UTC
                                                                            : TIMESTAMP_DATE);
                if (!s)
                        return "-";
                break;
        case TABLE_TIMESTAMP_RELATIVE:
        case TABLE_TIMESTAMP_RELATIVE_MONOTONIC:
        case TABLE_TIMESTAMP_LEFT:
                s = format_timestamp_relative_full(buf, sizeof buf, value_of<usec_t>(d),
                                                   d->type == TABLE_TIMESTAMP_RELATIVE_MONOTONIC ? CLOCK_MONOTONIC
                                                                                                 : CLOCK_REALTIME,
                                                   d->type == TABLE_TIMESTAMP_LEFT);
                if (!s)
                        return "-";
                break;
        case TABLE_TIMESPAN:
        case TABLE_TIMESPAN_MSEC:
        case TABLE_TIMESPAN_DAY:
                s = format_timespan(buf, sizeof buf, value_of<usec_t>(d),
                                    d->type == TABLE_TIMESPAN        ? 0
                                    : d->type == TABLE_TIMESPAN_MSEC ? USEC_PER_MSEC
                                                                     : USEC_PER_DAY);
                if (!s)
                        return "-";
                break;

        case TABLE_SIZE:
                s = format_bytes_full(buf, sizeof buf, value_of<uint64_t>(d),
                                      FORMAT_BYTES_BINARY | FORMAT_BYTES_TENTHS | FORMAT_BYTES_SUFFIX_B);
                if (!s)
                        return table_ersatz_string(t);
                break;
        case TABLE_BPS:
                if (!format_bytes_full(buf, sizeof buf - 3, value_of<uint64_t>(d), FORMAT_BYTES_TENTHS))
                        return table_ersatz_string(t);
                strcat(buf, "bps");
                s = buf;
                break;

        case TABLE_INT:
        case TABLE_INT32:
        case TABLE_PERCENT:
                snprintf(buf, sizeof buf, d->type == TABLE_PERCENT ? "%i%%" : "%i", value_of<int32_t>(d));
                s = buf;
                break;
        case TABLE_INT8:
                snprintf(buf, sizeof buf, "%i", value_of<int8_t>(d));
                s = buf;
                break;
        case TABLE_INT16:
                snprintf(buf, sizeof buf, "%i", value_of<int16_t>(d));
                s = buf;
                break;
        case TABLE_INT64:
                snprintf(buf, sizeof buf, "%" PRIi64, value_of<int64_t>(d));
                s = buf;
                break;
        case TABLE_UINT:
        case TABLE_UINT32:
        case TABLE_UINT32_HEX:
                snprintf(buf, sizeof buf, d->type == TABLE_UINT32_HEX ? "%x" : "%u", value_of<uint32_t>(d));
                s = buf;
                break;
        case TABLE_UINT8:
                snprintf(buf, sizeof buf, "%u", value_of<uint8_t>(d));
                s = buf;
                break;
        case TABLE_UINT16:
                snprintf(buf, sizeof buf, "%u", value_of<uint16_t>(d));
                s = buf;
                break;
        case TABLE_UINT64:
                snprintf(buf, sizeof buf, "%" PRIu64, value_of<uint64_t>(d));
                s = buf;
                break;
        case TABLE_UINT64_HEX:
                snprintf(buf, sizeof buf, "%" PRIx64, value_of<uint64_t>(d));
                s = buf;
                break;

        case TABLE_IFINDEX: {
                int ifindex = value_of<int32_t>(d);
                if (ifindex <= 0)
                        return table_ersatz_string(t);
                OwnedStr name;
                if (format_ifname_full_alloc(ifindex, FORMAT_IFNAME_NUMERIC_FALLBACK, name.put()) < 0)
                        return nullptr;
                return cache(&d->formatted, name.release());
        }

        case TABLE_IN_ADDR:
        case TABLE_IN6_ADDR: {
                InAddrUnion a = {};
                memcpy(&a, d->data, table_data_size(d->type, nullptr));
                OwnedStr text;
                if (in_addr_to_string(d->type == TABLE_IN_ADDR ? AF_INET : AF_INET6, &a, text.put()) < 0)
                        return nullptr;
                return cache(&d->formatted, text.release());
        }

        case TABLE_ID128:
                s = vx_id128_to_string(value_of<vx_id128_t>(d), buf);
                break;
        case TABLE_UUID:
                s = vx_id128_to_uuid_string(value_of<vx_id128_t>(d), buf);
                break;

        case TABLE_UID:
        case TABLE_GID: {
                uint32_t id = value_of<uint32_t>(d);
                if (!uid_is_valid(id))
                        return table_ersatz_string(t);
                snprintf(buf, sizeof buf, "%" PRIu32, id);
                s = buf;
                break;
        }
        case TABLE_PID: {
                int32_t pid = value_of<int32_t>(d);
                if (pid <= 0)
                        return table_ersatz_string(t);
                snprintf(buf, sizeof buf, "%" PRIi32, pid);
                s = buf;
                break;
        }
        case TABLE_SIGNAL:
                snprintf(buf, sizeof buf, "SIG%s", signal_to_string(value_of<int32_t>(d)));
                s = buf;
                break;
        case TABLE_MODE: {
                uint32_t mode = value_of<uint32_t>(d);
                if (mode == UINT32_MAX)
                        return table_ersatz_string(t);
                snprintf(buf, sizeof buf, "%04o", mode & 07777);
                s = buf;
                break;
        }
        case TABLE_MODE_INODE_TYPE: {
                uint32_t mode = value_of<uint32_t>(d);
                const char *name = mode == UINT32_MAX ? nullptr : inode_type_to_string(mode);
                return name ?: table_ersatz_string(t);
        }
        case TABLE_DEVNUM: {
                dev_t devnum = value_of<dev_t>(d);
                if (devnum == 0)
                        return table_ersatz_string(t);
                snprintf(buf, sizeof buf, "%u:%u", major(devnum), minor(devnum));
                s = buf;
                break;
        }
        default:
                assert_not_reached();
        }

        return cache_copy(&d->formatted, s);
}

const char *table_data_color(TableData *d) {
        assert_se(d);
        if (d->color)
                return d->color;

        ColorMode mode = get_color_mode();
        if (d->type == TABLE_EMPTY || (type_is_strv(d->type) && strv_isempty(strv_of(d))))
                return mode == COLOR_OFF ? "" : mode == COLOR_16 ? ANSI_GREY_16 : ANSI_GREY_256;
        if (d->type == TABLE_FIELD)
                return mode == COLOR_OFF ? "" : ANSI_BRIGHT_BLUE;
        return nullptr;
}

const char *table_data_underline(TableData *d) {
        assert_se(d);
        if (d->underline) {
                if (!underline_enabled())
                        return "";
                return get_color_mode() != COLOR_OFF ? ANSI_UNDERLINE_GREY : ANSI_UNDERLINE;
        }
        if (d->type == TABLE_HEADER)
                return underline_enabled() ? ANSI_UNDERLINE : "";
        return nullptr;
}

namespace {

template <class T>
int cmp(const TableData *a, const TableData *b) {
        T x = value_of<T>(a), y = value_of<T>(b);
        return x < y ? -1 : x > y ? 1 : 0;
}

int cmp_index(size_t a, size_t b) {
        return a < b ? -1 : a > b ? 1 : 0;
}

// Compares two cells of one sort key; 0 for values that don't order, so the rows fall back to
// insertion order.
int table_data_compare_values(const TableData *a, const TableData *b, size_t index_a, size_t index_b) {
        if (a->type != b->type)
                return cmp_index(index_a, index_b);

        switch (a->type) {
        case TABLE_STRING:
        case TABLE_HEADER:
        case TABLE_FIELD:
                return strcmp(string_of(a), string_of(b));
        case TABLE_STRV:
        case TABLE_STRV_WRAPPED:
                return strv_compare(strv_of(a), strv_of(b));
        case TABLE_PATH:
        case TABLE_PATH_BASENAME:
                return path_compare(string_of(a), string_of(b));
        case TABLE_BOOLEAN:
                return cmp<bool>(a, b);
        case TABLE_EMPTY:
        case TABLE_BOOLEAN_CHECKMARK:
                return cmp_index(index_a, index_b);
        case TABLE_INT:
        case TABLE_INT32:
        case TABLE_PERCENT:
        case TABLE_IFINDEX:
        case TABLE_PID:
        case TABLE_SIGNAL:
                return cmp<int32_t>(a, b);
        case TABLE_INT8:
                return cmp<int8_t>(a, b);
        case TABLE_INT16:
                return cmp<int16_t>(a, b);
        case TABLE_INT64:
                return cmp<int64_t>(a, b);
        case TABLE_UINT:
        case TABLE_UINT32:
        case TABLE_UINT32_HEX:
        case TABLE_UID:
        case TABLE_GID:
        case TABLE_MODE:
        case TABLE_MODE_INODE_TYPE:
                return cmp<uint32_t>(a, b);
        case TABLE_UINT8:
                return cmp<uint8_t>(a, b);
        case TABLE_UINT16:
                return cmp<uint16_t>(a, b);
        case TABLE_IN_ADDR: {
                // Stored in network order: comparing the host integer would sort by the last octet on
                // little-endian machines.
                uint32_t x = be32toh(value_of<uint32_t>(a)), y = be32toh(value_of<uint32_t>(b));
                return x < y ? -1 : x > y ? 1 : 0;
        }
        case TABLE_TIMESTAMP:
        case TABLE_TIMESTAMP_UTC:
        case TABLE_TIMESTAMP_RELATIVE:
        case TABLE_TIMESTAMP_RELATIVE_MONOTONIC:
        case TABLE_TIMESTAMP_LEFT:
        case TABLE_TIMESTAMP_DATE:
        case TABLE_TIMESPAN:
        case TABLE_TIMESPAN_MSEC:
        case TABLE_TIMESPAN_DAY:
        case TABLE_SIZE:
        case TABLE_BPS:
        case TABLE_UINT64:
        case TABLE_UINT64_HEX:
                return cmp<uint64_t>(a, b);
        case TABLE_IN6_ADDR:
        case TABLE_ID128:
        case TABLE_UUID:
                return memcmp(a->data, b->data, 16);
        case TABLE_DEVNUM: {
                dev_t x = value_of<dev_t>(a), y = value_of<dev_t>(b);
                if (int r = cmp_index(major(x), major(y)); r != 0)
                        return r;
                return cmp_index(minor(x), minor(y));
        }
        default:
                assert_not_reached();
        }
}

} // namespace

int table_data_compare(const size_t *a, const size_t *b, Table *t) {
        assert_se(t);
        assert_se(t->sort_map);

        // The header row always comes first.
        if (*a < t->n_columns && *b < t->n_columns)
                return 0;
        if (*a < t->n_columns)
                return -1;
        if (*b < t->n_columns)
                return 1;

        for (size_t i = 0; i < t->n_sort_map; i++) {
                size_t column = t->sort_map[i];
                assert_se(*a + column < t->n_cells && *b + column < t->n_cells);
                int r = table_data_compare_values(t->data[*a + column], t->data[*b + column], *a, *b);
                if (r != 0) {
                        r = r < 0 ? -1 : 1;
                        return t->reverse_map && t->reverse_map[column] ? -r : r;
                }
        }
        return cmp_index(*a, *b);
}

namespace {

// The first cell index of every row in output order: a merge sort, which stays within the array even
// when mixed types make the comparison intransitive (an introsort need not). Returns the array (NULL
// when out of memory).
size_t *table_row_order(Table *t) {
        size_t n_rows = t->n_cells / t->n_columns;
        Owned<size_t, free> rows{static_cast<size_t *>(malloc(std::max<size_t>(n_rows, 1) * sizeof(size_t)))};
        if (!rows)
                return nullptr;
        for (size_t i = 0; i < n_rows; i++)
                rows.get()[i] = i * t->n_columns;
        if (!t->sort_map || n_rows <= 1)
                return rows.release();

        Owned<size_t, free> tmp{static_cast<size_t *>(malloc(n_rows * sizeof(size_t)))};
        if (!tmp)
                return nullptr;
        for (size_t run = 1; run < n_rows; run *= 2) {
                size_t *from = rows.get(), *to = tmp.get();
                for (size_t lo = 0; lo < n_rows; lo += 2 * run) {
                        size_t mid = std::min(lo + run, n_rows), hi = std::min(lo + 2 * run, n_rows);
                        size_t i = lo, j = mid, k = lo;
                        while (i < mid && j < hi)
                                to[k++] = table_data_compare(&from[j], &from[i], t) < 0 ? from[j++] : from[i++];
                        while (i < mid)
                                to[k++] = from[i++];
                        while (j < hi)
                                to[k++] = from[j++];
                }
                std::swap(rows, tmp);
        }
        return rows.release();
}

} // namespace

// Layout and text printing.

namespace {

// utf8_console_width() with a shortcut for printable ASCII, the common case of table cells.
size_t console_width(const char *s) {
        size_t n = 0;
        for (; s[n]; n++)
                if (static_cast<unsigned char>(s[n]) < 0x20 || static_cast<unsigned char>(s[n]) >= 0x7f)
                        return utf8_console_width(s);
        return n;
}

// Columns of the widest line of text; SIZE_MAX when a line is not UTF-8.
size_t text_width(const char *text) {
        size_t widest = 0;
        for (const char *p = text;;) {
                const char *e = strchr(p, '\n');
                size_t w;
                if (!e)
                        w = console_width(p);
                else {
                        std::string line{p, static_cast<size_t>(e - p)};
                        w = console_width(line.c_str());
                }
                if (w == SIZE_MAX)
                        return SIZE_MAX;
                widest = std::max(widest, w);
                if (!e || e[1] == 0)
                        return widest;
                p = e + 1;
        }
}

// Columns of a line for padding: double-width characters count 2, bytes that don't decode count 1.
size_t line_width_tolerant(const char *s) {
        size_t w = 0;
        while (*s) {
                if (static_cast<unsigned char>(*s) < 0x80) {
                        w++;
                        s++;
                        continue;
                }
                int k = utf8_encoded_valid_unichar(s, SIZE_MAX);
                if (k <= 0) {
                        w++;
                        s++;
                        continue;
                }
                char32_t c;
                utf8_encoded_to_unichar(s, &c);
                w += unichar_iswide(c) ? 2 : 1;
                s += k;
        }
        return w;
}

size_t add_saturating(size_t a, size_t b) {
        return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

size_t share_of(size_t extra, uint64_t weight, uint64_t weight_sum, size_t columns_left) {
        if (weight_sum == 0)
                return extra / columns_left;
        return static_cast<size_t>(static_cast<unsigned __int128>(extra) * weight / weight_sum);
}

struct Layout {
        size_t display_columns;
        size_t *minimum_width, *maximum_width, *requested, *width;
        uint64_t *column_weight;
};

size_t display_column(const Table *t, size_t j) {
        return t->display_map ? t->display_map[j] : j;
}

// Measures every shown cell into the layout. Returns 0, -EINVAL or -ENOMEM.
int table_measure(Table *t, Layout &l, bool first_pass, bool *have_soft) {
        size_t n = l.display_columns;
        for (size_t j = 0; j < n; j++) {
                l.minimum_width[j] = 1;
                l.maximum_width[j] = SIZE_MAX;
                l.column_weight[j] = 0;
                l.requested[j] = 0;
        }
        *have_soft = false;

        for (size_t row = t->header ? 0 : t->n_columns; row < t->n_cells; row += t->n_columns)
                for (size_t j = 0; j < n; j++) {
                        TableData *d = t->data[row + display_column(t, j)];
                        const char *text =
                                table_data_format(t, d, false, first_pass ? SIZE_MAX : l.width[j], have_soft);
                        if (!text)
                                return -ENOMEM;

                        OwnedStr shown;
                        bool dropped = false;
                        if (t->cell_height_max != SIZE_MAX) {
                                int r = string_truncate_lines(text, t->cell_height_max, shown.put());
                                if (r < 0)
                                        return r;
                                dropped = r > 0;
                                text = shown.get();
                        }

                        size_t w = text_width(text);
                        if (w == SIZE_MAX)
                                return -EINVAL;
                        if (d->maximum_width != SIZE_MAX)
                                w = std::min(w, d->maximum_width);
                        w = std::max(w, d->minimum_width);

                        if (dropped) {
                                // The last shown line needs room for the ellipsis after it.
                                OwnedStr last;
                                int r = string_extract_line(text, t->cell_height_max - 1, last.put());
                                if (r < 0)
                                        return r;
                                std::string s = last ? last.get() : text;
                                s += special_glyph(SPECIAL_GLYPH_ELLIPSIS);
                                size_t k = utf8_console_width(s.c_str());
                                if (k == SIZE_MAX)
                                        return -EINVAL;
                                w = std::max(w, k);
                        }

                        l.requested[j] = std::max(l.requested[j], w);
                        l.minimum_width[j] = std::max(l.minimum_width[j], d->minimum_width);
                        if (d->maximum_width != SIZE_MAX)
                                l.maximum_width[j] = std::min(l.maximum_width[j], d->maximum_width);
                        l.column_weight[j] += d->weight;
                }
        return 0;
}

// Fits the measured columns into the available width. Returns whether the content had to shrink.
bool table_fit(Table *t, Layout &l, bool first_pass, bool have_soft) {
        size_t n = l.display_columns;
        size_t table_minimum = n - 1, table_maximum = n - 1, table_requested = n - 1;
        uint64_t weight_sum = 0;
        for (size_t j = 0; j < n; j++) {
                table_minimum = add_saturating(table_minimum, l.minimum_width[j]);
                table_maximum =
                        l.maximum_width[j] == SIZE_MAX ? SIZE_MAX : add_saturating(table_maximum, l.maximum_width[j]);
                table_requested = add_saturating(table_requested, l.requested[j]);
                weight_sum += l.column_weight[j];
        }

        size_t available;
        if (t->width != 0 && t->width != SIZE_MAX)
                available = t->width;
        else if (t->width == 0)
                available = table_requested;
        else if (first_pass && have_soft)
                available = std::min<size_t>(table_requested, columns());
        else if (!isatty_safe(STDOUT_FILENO))
                available = table_requested;
        else
                available = std::min<size_t>(table_requested, columns());
        available = std::max(std::min(available, table_maximum), table_minimum);

        if (table_requested <= available) {
                size_t extra = available - table_requested;
                for (size_t j = 0; j < n; j++) {
                        size_t w =
                                add_saturating(l.requested[j], share_of(extra, l.column_weight[j], weight_sum, n - j));
                        if (l.maximum_width[j] != SIZE_MAX)
                                w = std::min(w, l.maximum_width[j]);
                        w = std::max(w, l.minimum_width[j]);
                        l.width[j] = w;
                        if (w > l.requested[j])
                                extra -= std::min(extra, w - l.requested[j]);
                        weight_sum -= l.column_weight[j];
                }
                return false;
        }

        size_t extra = available - table_minimum;
        for (size_t j = 0; j < n; j++)
                l.width[j] = SIZE_MAX;
        auto settle = [&](size_t j, size_t w) {
                l.width[j] = w;
                extra -= std::min(extra, w - std::min(w, l.minimum_width[j]));
                weight_sum -= l.column_weight[j];
        };
        // Columns whose whole text fits into their share are settled first, and the scan starts over
        // so that what they leave is shared again.
        for (bool settled = true; settled;) {
                settled = false;
                for (size_t j = 0; j < n && !settled; j++) {
                        if (l.width[j] != SIZE_MAX)
                                continue;
                        size_t w = add_saturating(l.minimum_width[j],
                                                  share_of(extra, l.column_weight[j], weight_sum, n - j));
                        if (l.requested[j] <= w) {
                                settle(j, l.requested[j]);
                                settled = true;
                        }
                }
        }
        for (size_t j = 0; j < n; j++) {
                if (l.width[j] != SIZE_MAX)
                        continue;
                size_t w = add_saturating(l.minimum_width[j], share_of(extra, l.column_weight[j], weight_sum, n - j));
                settle(j, std::min(l.requested[j], w));
        }
        return true;
}

// One line of one cell, cut or padded to its column. Returns 0, -EINVAL or -ENOMEM.
int table_cell_line(Table *t, TableData *d, size_t k, size_t width, bool last_column, bool *more, std::string &out) {
        const char *text = table_data_format(t, d, false, width, nullptr);
        if (!text)
                return -ENOMEM;

        OwnedStr extracted;
        int r = string_extract_line(text, k, extracted.put());
        if (r < 0)
                return r;
        bool cut = false;
        if (r > 0) {
                if (t->cell_height_max != SIZE_MAX && k + 1 >= t->cell_height_max)
                        cut = true;
                else
                        *more = true;
        }
        const char *line = extracted ? extracted.get() : text;

        size_t w = console_width(line);
        if (w == SIZE_MAX)
                return -EINVAL;

        OwnedStr shortened;
        bool fills = w >= width;
        if (w > width) {
                shortened.reset(ellipsize_mem(line, strlen(line), width, cut ? 100 : d->ellipsize_percent));
                if (!shortened)
                        return -ENOMEM;
                line = shortened.get();
        } else if (cut) {
                std::string s = line;
                s += special_glyph(SPECIAL_GLYPH_ELLIPSIS);
                shortened.reset(ellipsize_mem(s.c_str(), s.size(), width, 100));
                if (!shortened)
                        return -ENOMEM;
                line = shortened.get();
                fills = console_width(line) >= width;
        }

        OwnedStr linked;
        if (d->url) {
                if (terminal_urlify(d->url, line, linked.put()) < 0)
                        return -ENOMEM;
        }
        if (fills) {
                out += linked ? linked.get() : line;
                return 0;
        }

        size_t space = width - std::min(width, line_width_tolerant(line));
        size_t left = space * d->align_percent / 100, right = space - left;
        size_t start = out.size();
        out.append(left, ' ');
        out += linked ? linked.get() : line;
        out.append(right, ' ');

        // Plain lines of the last column end without blanks.
        if (last_column) {
                const char *color = table_data_color(d), *underline = table_data_underline(d);
                bool decorated = (get_color_mode() != COLOR_OFF && !isempty(color)) ||
                                 (underline_enabled() && !isempty(underline)) || (d->url && urlify_enabled());
                if (!decorated)
                        while (out.size() > start && out.back() == ' ')
                                out.pop_back();
        }
        return 0;
}

int table_print_row(Table *t, const Layout &l, size_t row, FILE *f) {
        bool colors = get_color_mode() != COLOR_OFF, underline = underline_enabled();
        bool more = true;
        for (size_t k = 0; more; k++) {
                more = false;
                std::string out;
                const char *gap_color = nullptr, *gap_underline = nullptr;
                for (size_t j = 0; j < l.display_columns; j++) {
                        TableData *d = t->data[row + display_column(t, j)];

                        bool reset = false;
                        if (colors && gap_color) {
                                out += gap_color;
                                reset = true;
                        }
                        if (underline && gap_underline) {
                                out += gap_underline;
                                reset = true;
                        }
                        if (j > 0)
                                out += ' ';
                        if (reset)
                                out += ANSI_NORMAL;

                        const char *color = colors ? table_data_color(d) : nullptr;
                        const char *ul = underline ? table_data_underline(d) : nullptr;
                        bool decorated = false;
                        if (!isempty(color)) {
                                out += color;
                                decorated = true;
                        }
                        if (!isempty(ul)) {
                                out += ul;
                                decorated = true;
                        }
                        if (int r = table_cell_line(t, d, k, l.width[j], j + 1 == l.display_columns, &more, out); r < 0)
                                return r;
                        if (decorated)
                                out += ANSI_NORMAL;

                        gap_color = d->rgap_color;
                        if (d->rgap_underline)
                                gap_underline = underline ? (colors ? ANSI_UNDERLINE_GREY : ANSI_UNDERLINE) : nullptr;
                        else if (d->type == TABLE_HEADER)
                                gap_underline = underline ? ANSI_UNDERLINE : nullptr;
                        else
                                gap_underline = nullptr;
                }
                out += '\n';
                fputs(out.c_str(), f);
        }
        return 0;
}

} // namespace

int table_print(Table *t, FILE *f) {
        assert_se(t);
        if (!f)
                f = stdout;

        assert_se(t->n_cells % t->n_columns == 0);
        Layout l = {};
        l.display_columns = t->display_map ? t->n_display_map : t->n_columns;
        assert_se(l.display_columns > 0);
        assert_se(l.display_columns <= 4 * 1024 * 1024 / sizeof(size_t));

        Owned<size_t, free> rows{table_row_order(t)};
        if (!rows)
                return -ENOMEM;
        size_t n = l.display_columns;
        Owned<size_t, free> work{static_cast<size_t *>(calloc(n * 4, sizeof(size_t)))};
        Owned<uint64_t, free> weights{static_cast<uint64_t *>(calloc(n, sizeof(uint64_t)))};
        if (!work || !weights)
                return -ENOMEM;
        l.minimum_width = work.get();
        l.maximum_width = work.get() + n;
        l.requested = work.get() + 2 * n;
        l.width = work.get() + 3 * n;
        l.column_weight = weights.get();

        // A wrapped list's text depends on its column's width: such tables are measured a second time
        // with the widths the first pass gave.
        for (bool first_pass = true;; first_pass = false) {
                bool have_soft = false;
                if (int r = table_measure(t, l, first_pass, &have_soft); r < 0)
                        return r;
                bool shrunk = table_fit(t, l, first_pass, have_soft);
                if (!shrunk || !have_soft || !first_pass)
                        break;
        }

        size_t n_rows = t->n_cells / t->n_columns;
        for (size_t i = 0; i < n_rows; i++) {
                size_t row = rows.get()[i];
                if (row == 0 && !t->header)
                        continue;
                if (int r = table_print_row(t, l, row, f); r < 0)
                        return r;
        }
        return fflush_and_check(f);
}

int table_format(Table *t, char **ret) {
        assert_se(t);
        assert_se(ret);

        MemStream m = {};
        FILE *f = memstream_init(&m);
        if (!f)
                return -ENOMEM;
        if (int r = table_print(t, f); r < 0) {
                memstream_done(&m);
                return r;
        }
        char *s;
        if (int r = memstream_finalize(&m, &s, nullptr); r < 0) {
                memstream_done(&m);
                return r;
        }
        *ret = s;
        return 0;
}

// JSON output.

namespace {

int json_unsigned_or_null(uint64_t v, vx_json_variant **ret) {
        if (v == UINT64_MAX)
                return vx_json_variant_new_null(ret);
        return vx_json_variant_new_unsigned(ret, v);
}

int json_positive_or_null(int32_t v, vx_json_variant **ret) {
        if (v <= 0)
                return vx_json_variant_new_null(ret);
        return vx_json_variant_new_integer(ret, v);
}

bool ascii_is_alnum(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

int table_data_to_json(TableData *d, vx_json_variant **ret) {
        assert_se(d);
        assert_se(ret);

        switch (d->type) {
        case TABLE_EMPTY:
                return vx_json_variant_new_null(ret);
        case TABLE_STRING:
        case TABLE_HEADER:
        case TABLE_FIELD:
        case TABLE_PATH:
        case TABLE_PATH_BASENAME:
                return vx_json_variant_new_string(ret, string_of(d));
        case TABLE_STRV:
        case TABLE_STRV_WRAPPED:
                return vx_json_variant_new_array_strv(ret, strv_of(d));
        case TABLE_BOOLEAN:
        case TABLE_BOOLEAN_CHECKMARK:
                return vx_json_variant_new_boolean(ret, value_of<bool>(d));
        case TABLE_TIMESTAMP:
        case TABLE_TIMESTAMP_UTC:
        case TABLE_TIMESTAMP_RELATIVE:
        case TABLE_TIMESTAMP_RELATIVE_MONOTONIC:
        case TABLE_TIMESTAMP_LEFT:
        case TABLE_TIMESTAMP_DATE:
        case TABLE_TIMESPAN:
        case TABLE_TIMESPAN_MSEC:
        case TABLE_TIMESPAN_DAY:
        case TABLE_SIZE:
        case TABLE_BPS:
                return json_unsigned_or_null(value_of<uint64_t>(d), ret);
        case TABLE_INT:
        case TABLE_INT32:
        case TABLE_PERCENT:
                return vx_json_variant_new_integer(ret, value_of<int32_t>(d));
        case TABLE_INT8:
                return vx_json_variant_new_integer(ret, value_of<int8_t>(d));
        case TABLE_INT16:
                return vx_json_variant_new_integer(ret, value_of<int16_t>(d));
        case TABLE_INT64:
                return vx_json_variant_new_integer(ret, value_of<int64_t>(d));
        case TABLE_UINT:
        case TABLE_UINT32:
        case TABLE_UINT32_HEX:
                return vx_json_variant_new_unsigned(ret, value_of<uint32_t>(d));
        case TABLE_UINT8:
                return vx_json_variant_new_unsigned(ret, value_of<uint8_t>(d));
        case TABLE_UINT16:
                return vx_json_variant_new_unsigned(ret, value_of<uint16_t>(d));
        case TABLE_UINT64:
        case TABLE_UINT64_HEX:
                return vx_json_variant_new_unsigned(ret, value_of<uint64_t>(d));
        case TABLE_IFINDEX:
        case TABLE_PID:
                return json_positive_or_null(value_of<int32_t>(d), ret);
        case TABLE_IN_ADDR:
        case TABLE_IN6_ADDR:
                return vx_json_variant_new_array_bytes(ret, d->data, table_data_size(d->type, nullptr));
        case TABLE_ID128:
                return vx_json_variant_new_id128(ret, value_of<vx_id128_t>(d));
        case TABLE_UUID:
                return vx_json_variant_new_uuid(ret, value_of<vx_id128_t>(d));
        case TABLE_UID:
        case TABLE_GID: {
                uint32_t id = value_of<uint32_t>(d);
                if (!uid_is_valid(id))
                        return vx_json_variant_new_null(ret);
                return vx_json_variant_new_unsigned(ret, id);
        }
        case TABLE_SIGNAL: {
                int32_t sig = value_of<int32_t>(d);
                if (sig < 1 || sig > 64)
                        return vx_json_variant_new_null(ret);
                return vx_json_variant_new_integer(ret, sig);
        }
        case TABLE_MODE:
        case TABLE_MODE_INODE_TYPE: {
                uint32_t mode = value_of<uint32_t>(d);
                if (mode == UINT32_MAX)
                        return vx_json_variant_new_null(ret);
                return vx_json_variant_new_unsigned(ret, mode);
        }
        case TABLE_DEVNUM: {
                dev_t devnum = value_of<dev_t>(d);
                if (major(devnum) == 0 && minor(devnum) == 0)
                        return vx_json_variant_new_null(ret);
                OwnedJsonVariant parts[2];
                if (int r = vx_json_variant_new_unsigned(parts[0].put(), major(devnum)); r < 0)
                        return r;
                if (int r = vx_json_variant_new_unsigned(parts[1].put(), minor(devnum)); r < 0)
                        return r;
                vx_json_variant *array[2] = {parts[0].get(), parts[1].get()};
                return vx_json_variant_new_array(ret, array, 2);
        }
        default:
                return -EINVAL;
        }
}

char *table_mangle_to_json_field_name(const char *str) {
        assert_se(str);
        char *c = strdup(str);
        if (!c)
                return nullptr;

        bool word_start = true;
        for (char *p = c; *p; p++) {
                if (!ascii_is_alnum(*p)) {
                        *p = '_';
                        word_start = true;
                        continue;
                }
                // Acronyms keep their case: only a letter not followed by a capital is lowered.
                if (word_start && !(p[1] >= 'A' && p[1] <= 'Z'))
                        *p = ascii_tolower(*p);
                word_start = false;
        }
        return c;
}

namespace {

// The JSON name of a column (or of a vertical table's data row) whose key is the cell d.
int table_json_name(Table *t, size_t index, TableData *d, vx_json_variant **ret) {
        if (index < t->n_json_fields && t->json_fields[index])
                return vx_json_variant_new_string(ret, t->json_fields[index]);

        const char *key = IN_SET(d->type, TABLE_HEADER, TABLE_FIELD) ? string_of(d)
                                                                     : table_data_format(t, d, true, SIZE_MAX, nullptr);
        if (!key)
                return -ENOMEM;
        OwnedStr mangled{table_mangle_to_json_field_name(key)};
        if (!mangled)
                return -ENOMEM;
        return vx_json_variant_new_string(ret, mangled.get());
}

// Owns the handles gathered for one container.
struct JsonElements {
        std::vector<vx_json_variant *> v;
        ~JsonElements() {
                for (vx_json_variant *e : v)
                        vx_json_variant_unref(e);
        }
        void push(vx_json_variant *e) { v.push_back(e); }
};

int table_to_json_vertical(Table *t, vx_json_variant **ret) {
        if (t->n_columns != 2)
                return -EINVAL;
        assert_se(t->n_cells % t->n_columns == 0);

        JsonElements members;
        for (size_t row = t->n_columns; row < t->n_cells; row += t->n_columns) {
                vx_json_variant *name, *value;
                if (int r = table_json_name(t, row / t->n_columns - 1, t->data[row], &name); r < 0)
                        return r;
                members.push(name);
                if (int r = table_data_to_json(t->data[row + 1], &value); r < 0)
                        return r;
                members.push(value);
        }
        return vx_json_variant_new_object(ret, members.v.data(), members.v.size());
}

} // namespace

int table_to_json(Table *t, vx_json_variant **ret) {
        assert_se(t);
        assert_se(ret);

        if (t->vertical)
                return table_to_json_vertical(t, ret);

        assert_se(t->n_cells > 0 && t->n_cells % t->n_columns == 0);

        Owned<size_t, free> rows{table_row_order(t)};
        if (!rows)
                return -ENOMEM;

        size_t n = t->display_map ? t->n_display_map : t->n_columns;
        JsonElements names;
        for (size_t j = 0; j < n; j++) {
                size_t column = display_column(t, j);
                vx_json_variant *name;
                if (int r = table_json_name(t, column, t->data[column], &name); r < 0)
                        return r;
                names.push(name);
        }

        JsonElements objects;
        size_t n_rows = t->n_cells / t->n_columns;
        for (size_t i = 0; i < n_rows; i++) {
                size_t row = rows.get()[i];
                if (row == 0)
                        continue;
                JsonElements members;
                for (size_t j = 0; j < n; j++) {
                        vx_json_variant *value;
                        if (int r = table_data_to_json(t->data[row + display_column(t, j)], &value); r < 0)
                                return r;
                        members.push(vx_json_variant_ref(names.v[j]));
                        members.push(value);
                }
                vx_json_variant *object;
                if (int r = vx_json_variant_new_object(&object, members.v.data(), members.v.size()); r < 0)
                        return r;
                objects.push(object);
        }
        return vx_json_variant_new_array(ret, objects.v.data(), objects.v.size());
}

int table_print_json(Table *t, FILE *f, vx_json_format_flags flags) {
        assert_se(t);
        if (flags & VX_JSON_FORMAT_OFF)
                return table_print(t, f);
        if (!f)
                f = stdout;

        OwnedJsonVariant v;
        if (int r = table_to_json(t, v.put()); r < 0)
                return r;
        vx_json_variant_dump(v.get(), flags, f, nullptr);
        return fflush_and_check(f);
}
