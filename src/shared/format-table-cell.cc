// Tables: the text of each cell type, default colours and underlines, and the order of rows.
#include <ctype.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>

#include <algorithm>

#include "alloc-util.h"
#include "format-ifname.h"
#include "format-table-internal.h"
#include "format-util.h"
#include "glyph-util.h"
#include "in-addr-util.h"
#include "log.h"
#include "path-util.h"
#include "signal-util.h"
#include "sort-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "terminal-util.h"
#include "time-format.h"
#include "user-util.h"
#include "utf8.h"

namespace {

constexpr const char *ANSI_BRIGHT_BLUE = "\033[0;94m";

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
        OwnedStr out{strdup("")};
        size_t line = 0;
        bool begun = false;
        for (char **i = l; out && i && *i; i++) {
                size_t w = utf8_console_width(*i);
                const char *separator = "";
                if (!begun) {
                        line = w;
                        begun = true;
                } else if (w != SIZE_MAX && line != SIZE_MAX && line + 1 <= width && w <= width - line - 1) {
                        separator = " ";
                        line = line + 1 + w;
                } else {
                        separator = "\n";
                        line = w;
                }
                if (!strextend(inout(out), separator, *i))
                        return nullptr;
        }
        return TAKE_PTR(out);
}

// The text of a string type, upper-cased and with the field colon as the cell asks.
char *format_string(const TableData *d, bool uppercase) {
        const char *s = string_of(d);
        OwnedStr base;
        if (d->type == TABLE_PATH_BASENAME && path_extract_filename(s, base.put()) >= 0)
                s = base.get();

        char *text = strjoin(s, d->type == TABLE_FIELD ? ":" : "");
        if (text && uppercase)
                for (char *c = text; *c; c++)
                        *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
        return text;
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
                return cache(&d->formatted, TAKE_PTR(joined));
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
                return cache(&d->formatted, TAKE_PTR(name));
        }

        case TABLE_IN_ADDR:
        case TABLE_IN6_ADDR: {
                InAddrUnion a = {};
                memcpy(&a, d->data, table_data_size(d->type, nullptr));
                OwnedStr text;
                if (in_addr_to_string(d->type == TABLE_IN_ADDR ? AF_INET : AF_INET6, &a, text.put()) < 0)
                        return nullptr;
                return cache(&d->formatted, TAKE_PTR(text));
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

        if (d->type == TABLE_EMPTY || (type_is_strv(d->type) && strv_isempty(strv_of(d))))
                return ansi_grey();
        if (d->type == TABLE_FIELD)
                return ansi_color(ANSI_BRIGHT_BLUE);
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
        return CMP(value_of<T>(a), value_of<T>(b));
}

// Compares two cells of one sort key; 0 for values that don't order, so the rows fall back to
// insertion order.
int table_data_compare_values(const TableData *a, const TableData *b, size_t index_a, size_t index_b) {
        if (a->type != b->type)
                return CMP(index_a, index_b);

        // Paths order by component, and check marks not at all; every other type by its stored value.
        if (IN_SET(a->type, TABLE_PATH, TABLE_PATH_BASENAME))
                return path_compare(string_of(a), string_of(b));
        if (a->type == TABLE_BOOLEAN_CHECKMARK)
                return CMP(index_a, index_b);

        switch (cell_storage(a->type)) {
        case CellStorage::None:
                return CMP(index_a, index_b);
        case CellStorage::String:
                return strcmp(string_of(a), string_of(b));
        case CellStorage::Strv:
                return strv_compare(strv_of(a), strv_of(b));
        case CellStorage::Bool:
                return cmp<bool>(a, b);
        case CellStorage::Int8:
                return cmp<int8_t>(a, b);
        case CellStorage::Int16:
                return cmp<int16_t>(a, b);
        case CellStorage::Int32:
                return cmp<int32_t>(a, b);
        case CellStorage::Int64:
                return cmp<int64_t>(a, b);
        case CellStorage::Uint8:
                return cmp<uint8_t>(a, b);
        case CellStorage::Uint16:
                return cmp<uint16_t>(a, b);
        case CellStorage::Uint32:
                return cmp<uint32_t>(a, b);
        case CellStorage::Uint64:
                return cmp<uint64_t>(a, b);
        case CellStorage::InAddr: {
                // Stored in network order: comparing the host integer would sort by the last octet on
                // little-endian machines.
                return CMP(be32toh(value_of<uint32_t>(a)), be32toh(value_of<uint32_t>(b)));
        }
        case CellStorage::In6Addr:
        case CellStorage::Id128:
                return memcmp(a->data, b->data, 16);
        case CellStorage::Devnum: {
                dev_t x = value_of<dev_t>(a), y = value_of<dev_t>(b);
                if (int r = CMP(major(x), major(y)); r != 0)
                        return r;
                return CMP(minor(x), minor(y));
        }
        case CellStorage::Invalid:
                break;
        }
        assert_not_reached();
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
        return CMP(*a, *b);
}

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
                return TAKE_PTR(rows);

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
        return TAKE_PTR(rows);
}
