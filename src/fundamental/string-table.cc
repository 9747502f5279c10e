// Name-table lookup shared by every <type>_from_string.
#include "string-table.h"

ssize_t string_table_lookup(const char *const *table, size_t n, const char *key) {
        if (!key)
                return -EINVAL;
        // The first byte rules out most names before a call.
        for (size_t i = 0; i < n; i++)
                if (table[i] && table[i][0] == key[0] && strcmp(table[i], key) == 0)
                        return static_cast<ssize_t>(i);
        return -EINVAL;
}
