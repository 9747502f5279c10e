// The records behind Table and its cells, shared by the table's modules; not part of the interface.
#pragma once

#include <string.h>

#include "format-table.h"
#include "macro.h"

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

constexpr const char *ANSI_UNDERLINE = "\033[4m";
constexpr const char *ANSI_UNDERLINE_GREY = "\033[4m\033[58:5:245m";

template <class T>
static inline T value_of(const TableData *d) {
        T v;
        memcpy(&v, d->data, sizeof v);
        return v;
}

static inline const char *string_of(const TableData *d) {
        return reinterpret_cast<const char *>(d->data);
}

static inline char **strv_of(const TableData *d) {
        return value_of<char **>(d);
}

static inline bool type_is_string(TableDataType t) {
        return IN_SET(t, TABLE_STRING, TABLE_HEADER, TABLE_FIELD, TABLE_PATH, TABLE_PATH_BASENAME);
}

static inline bool type_is_strv(TableDataType t) {
        return IN_SET(t, TABLE_STRV, TABLE_STRV_WRAPPED);
}

static inline size_t display_column(const Table *t, size_t j) {
        return t->display_map ? t->display_map[j] : j;
}

// The first cell index of every row in output order (a new array), or NULL when out of memory.
size_t *table_row_order(Table *t);
