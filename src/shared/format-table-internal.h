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

// How a cell type keeps its value in TableData::data. Sizing, reading table_add_many()'s arguments,
// ordering and JSON all go by this one classification; only what a type means on top of its value
// (its text, a value set aside for "unset") is decided by the type itself.
enum class CellStorage : uint8_t {
        None,
        String, // inline and NUL-terminated
        Strv,   // a pointer to the cell's own copy
        Bool,
        Int8,
        Int16,
        Int32,
        Int64,
        Uint8,
        Uint16,
        Uint32,
        Uint64,
        InAddr, // network order
        In6Addr,
        Id128,
        Devnum,
        Invalid, // the control codes and anything past them
};

static constexpr CellStorage cell_storage(TableDataType t) {
        switch (t) {
        case TABLE_EMPTY:
                return CellStorage::None;
        case TABLE_STRING:
        case TABLE_HEADER:
        case TABLE_FIELD:
        case TABLE_PATH:
        case TABLE_PATH_BASENAME:
                return CellStorage::String;
        case TABLE_STRV:
        case TABLE_STRV_WRAPPED:
                return CellStorage::Strv;
        case TABLE_BOOLEAN:
        case TABLE_BOOLEAN_CHECKMARK:
                return CellStorage::Bool;
        case TABLE_INT8:
                return CellStorage::Int8;
        case TABLE_INT16:
                return CellStorage::Int16;
        case TABLE_INT:
        case TABLE_INT32:
        case TABLE_PERCENT:
        case TABLE_IFINDEX:
        case TABLE_PID:
        case TABLE_SIGNAL:
                return CellStorage::Int32;
        case TABLE_INT64:
                return CellStorage::Int64;
        case TABLE_UINT8:
                return CellStorage::Uint8;
        case TABLE_UINT16:
                return CellStorage::Uint16;
        case TABLE_UINT:
        case TABLE_UINT32:
        case TABLE_UINT32_HEX:
        case TABLE_UID:
        case TABLE_GID:
        case TABLE_MODE:
        case TABLE_MODE_INODE_TYPE:
                return CellStorage::Uint32;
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
                return CellStorage::Uint64;
        case TABLE_IN_ADDR:
                return CellStorage::InAddr;
        case TABLE_IN6_ADDR:
                return CellStorage::In6Addr;
        case TABLE_ID128:
        case TABLE_UUID:
                return CellStorage::Id128;
        case TABLE_DEVNUM:
                return CellStorage::Devnum;
        default:
                return CellStorage::Invalid;
        }
}

static inline bool type_is_string(TableDataType t) {
        return cell_storage(t) == CellStorage::String;
}

static inline bool type_is_strv(TableDataType t) {
        return cell_storage(t) == CellStorage::Strv;
}

static inline size_t display_column(const Table *t, size_t j) {
        return t->display_map ? t->display_map[j] : j;
}

// The first cell index of every row in output order (a new array), or NULL when out of memory.
size_t *table_row_order(Table *t);
