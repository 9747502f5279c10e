// Tables as JSON: each cell type's value, field names, and the array of rows or the object of a key/value table.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>

#include "alloc-util.h"
#include "fileio.h"
#include "format-table-internal.h"
#include "log.h"
#include "string-util.h"
#include "user-util.h"

namespace {

// The 32-bit types that set values aside for "none" give null for them.
int int32_to_json(const TableData *d, vx_json_variant **ret) {
        int32_t v = value_of<int32_t>(d);
        if (IN_SET(d->type, TABLE_IFINDEX, TABLE_PID) && v <= 0)
                return vx_json_variant_new_null(ret);
        if (d->type == TABLE_SIGNAL && (v < 1 || v > 64))
                return vx_json_variant_new_null(ret);
        return vx_json_variant_new_integer(ret, v);
}

int uint32_to_json(const TableData *d, vx_json_variant **ret) {
        uint32_t v = value_of<uint32_t>(d);
        if (IN_SET(d->type, TABLE_UID, TABLE_GID) && !uid_is_valid(v))
                return vx_json_variant_new_null(ret);
        if (IN_SET(d->type, TABLE_MODE, TABLE_MODE_INODE_TYPE) && v == UINT32_MAX)
                return vx_json_variant_new_null(ret);
        return vx_json_variant_new_unsigned(ret, v);
}

// Times and sizes are unset at UINT64_MAX; a plain number is only a number.
int uint64_to_json(const TableData *d, vx_json_variant **ret) {
        uint64_t v = value_of<uint64_t>(d);
        if (v == UINT64_MAX && !IN_SET(d->type, TABLE_UINT64, TABLE_UINT64_HEX))
                return vx_json_variant_new_null(ret);
        return vx_json_variant_new_unsigned(ret, v);
}

int devnum_to_json(dev_t devnum, vx_json_variant **ret) {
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

bool ascii_is_alnum(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

int table_data_to_json(TableData *d, vx_json_variant **ret) {
        assert_se(d);
        assert_se(ret);

        switch (cell_storage(d->type)) {
        case CellStorage::None:
                return vx_json_variant_new_null(ret);
        case CellStorage::String:
                return vx_json_variant_new_string(ret, string_of(d));
        case CellStorage::Strv:
                return vx_json_variant_new_array_strv(ret, strv_of(d));
        case CellStorage::Bool:
                return vx_json_variant_new_boolean(ret, value_of<bool>(d));
        case CellStorage::Int8:
                return vx_json_variant_new_integer(ret, value_of<int8_t>(d));
        case CellStorage::Int16:
                return vx_json_variant_new_integer(ret, value_of<int16_t>(d));
        case CellStorage::Int32:
                return int32_to_json(d, ret);
        case CellStorage::Int64:
                return vx_json_variant_new_integer(ret, value_of<int64_t>(d));
        case CellStorage::Uint8:
                return vx_json_variant_new_unsigned(ret, value_of<uint8_t>(d));
        case CellStorage::Uint16:
                return vx_json_variant_new_unsigned(ret, value_of<uint16_t>(d));
        case CellStorage::Uint32:
                return uint32_to_json(d, ret);
        case CellStorage::Uint64:
                return uint64_to_json(d, ret);
        case CellStorage::InAddr:
        case CellStorage::In6Addr:
                return vx_json_variant_new_array_bytes(ret, d->data, table_data_size(d->type, nullptr));
        case CellStorage::Id128:
                if (d->type == TABLE_UUID)
                        return vx_json_variant_new_uuid(ret, value_of<vx_id128_t>(d));
                return vx_json_variant_new_id128(ret, value_of<vx_id128_t>(d));
        case CellStorage::Devnum:
                return devnum_to_json(value_of<dev_t>(d), ret);
        case CellStorage::Invalid:
                break;
        }
        return -EINVAL;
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
        Owned<vx_json_variant *, free> v;
        size_t n = 0;
        ~JsonElements() {
                for (size_t i = 0; i < n; i++)
                        vx_json_variant_unref(v.get()[i]);
        }
        // Takes e, also when it fails.
        int push(vx_json_variant *e) {
                OwnedJsonVariant taken{e};
                if (!GREEDY_REALLOC(inout(v), n + 1))
                        return -ENOMEM;
                v.get()[n++] = taken.release();
                return 0;
        }
        vx_json_variant **data() const { return v.get(); }
        vx_json_variant *operator[](size_t i) const { return v.get()[i]; }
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
                if (int r = members.push(name); r < 0)
                        return r;
                if (int r = table_data_to_json(t->data[row + 1], &value); r < 0)
                        return r;
                if (int r = members.push(value); r < 0)
                        return r;
        }
        return vx_json_variant_new_object(ret, members.data(), members.n);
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
                if (int r = names.push(name); r < 0)
                        return r;
        }

        JsonElements objects;
        size_t n_rows = t->n_cells / t->n_columns;
        for (size_t i = 0; i < n_rows; i++) {
                size_t row = rows.get()[i];
                if (row == 0)
                        continue;
                JsonElements members;
                for (size_t j = 0; j < n; j++) {
                        if (int r = members.push(vx_json_variant_ref(names[j])); r < 0)
                                return r;
                        vx_json_variant *value;
                        if (int r = table_data_to_json(t->data[row + display_column(t, j)], &value); r < 0)
                                return r;
                        if (int r = members.push(value); r < 0)
                                return r;
                }
                vx_json_variant *object;
                if (int r = vx_json_variant_new_object(&object, members.data(), members.n); r < 0)
                        return r;
                if (int r = objects.push(object); r < 0)
                        return r;
        }
        return vx_json_variant_new_array(ret, objects.data(), objects.n);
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

int table_print_with_pager(Table *t, vx_json_format_flags json_format_flags, PagerFlags pager_flags, bool show_header) {
        assert_se(t);

        // Compact JSON is for programs: it is never paged.
        if (json_format_flags & (VX_JSON_FORMAT_OFF | VX_JSON_FORMAT_PRETTY | VX_JSON_FORMAT_PRETTY_AUTO))
                pager_open(pager_flags);

        bool saved = t->header;
        t->header = show_header;
        int r = table_print_json(t, stdout, json_format_flags);
        t->header = saved;
        if (r < 0)
                return log_error_errno(r, "Failed to print table: %m");
        return 0;
}
