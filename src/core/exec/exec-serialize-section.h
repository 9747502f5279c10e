// What the key-table sections of the executor state stream share: finding a line's row (a key ending in "-"
// is a prefix whose rest names an item) and reading lines up to the section's empty line.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <type_traits>

#include "alloc-util.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "serialize.h"
#include "string-util.h"

// A row's boolean value: 0, or parse_boolean()'s error.
inline int exec_serialize_read_bool(const char *v, bool *ret) {
        int r = parse_boolean(v);
        if (r < 0)
                return r;
        *ret = r;
        return 0;
}

// A row's value by its name in from's table: 0, or -EINVAL for a name the table lacks.
template <class E>
int exec_serialize_read_enum(const char *v, E *field, E (*from)(const char *)) {
        E e = from(v);
        if (static_cast<int>(e) < 0)
                return -EINVAL;
        *field = e;
        return 0;
}

// The row type of a key table.
template <const auto &Keys>
using ExecSerializeKey = std::remove_cvref_t<decltype(Keys[0])>;

// The rows of a table's whole keys in name order, made when the program is built. A key that an earlier
// prefix row takes too is left to the walk over the rows, as are the prefixes; of a key listed twice
// only the earlier row is kept, which is the one the walk would find.
template <const auto &Keys>
struct ExecSerializeKeyIndex {
        static constexpr size_t N = std::size(Keys);

        struct Rows {
                std::array<uint16_t, N> row;
                size_t n;
        };

        static constexpr std::string_view key(uint16_t i) { return Keys[i].key; }

        // Kept linear in the rows and the few prefixes, within what the compilers evaluate at build time.
        static constexpr Rows make() {
                static_assert(N <= UINT16_MAX);
                Rows prefixes{}, r{};
                for (size_t i = 0; i < N; i++)
                        if (key(static_cast<uint16_t>(i)).ends_with('-'))
                                prefixes.row[prefixes.n++] = static_cast<uint16_t>(i);
                for (size_t i = 0; i < N; i++) {
                        std::string_view k = key(static_cast<uint16_t>(i));
                        bool taken = k.ends_with('-');
                        for (size_t p = 0; p < prefixes.n && prefixes.row[p] < i && !taken; p++)
                                taken = k.starts_with(key(prefixes.row[p]));
                        if (!taken)
                                r.row[r.n++] = static_cast<uint16_t>(i);
                }
                // By key, and of one key the earliest row first: the later ones are never reached.
                std::sort(r.row.begin(), r.row.begin() + r.n,
                          [](uint16_t a, uint16_t b) { return key(a) != key(b) ? key(a) < key(b) : a < b; });
                size_t n = 0;
                for (size_t i = 0; i < r.n; i++)
                        if (n == 0 || key(r.row[n - 1]) != key(r.row[i]))
                                r.row[n++] = r.row[i];
                r.n = n;
                return r;
        }

        static constexpr Rows rows = make();

        // The row of the whole key, or NULL.
        static const ExecSerializeKey<Keys> *find(std::string_view name) {
                const uint16_t *end = rows.row.begin() + rows.n;
                const uint16_t *it = std::lower_bound(rows.row.begin(), end, name,
                                                      [](uint16_t i, std::string_view k) { return key(i) < k; });
                return it != end && key(*it) == name ? &Keys[*it] : nullptr;
        }
};

// The row of Keys that line belongs to, with the key's suffix in suffix (unset for a whole key) and the
// value in *ret_value; NULL when no row takes it, or on -ENOMEM (suffix unset then too).
template <const auto &Keys>
const ExecSerializeKey<Keys> *exec_serialize_match_line(const char *line, const char **ret_value, OwnedStr &suffix) {
        using Key = ExecSerializeKey<Keys>;
        // Most lines name a whole key: found by name rather than by trying the rows in turn.
        if (const char *eq = strchr(line, '='))
                if (const Key *k = ExecSerializeKeyIndex<Keys>::find(std::string_view(line, eq - line))) {
                        *ret_value = eq + 1;
                        return k;
                }
        for (const Key &k : Keys) {
                const char *rest = startswith(line, k.key);
                if (!rest)
                        continue;
                if (endswith(k.key, "-")) {
                        const char *eq = strchr(rest, '=');
                        if (!eq)
                                continue;
                        suffix.reset(strndup(rest, eq - rest));
                        if (!suffix)
                                return nullptr;
                        *ret_value = eq + 1;
                        return &k;
                }
                if (*rest != '=')
                        continue;
                *ret_value = rest + 1;
                return &k;
        }
        return nullptr;
}

// Reads f up to the section's end into c through the rows' readers; a line no row takes is logged and
// skipped. 0, or the first failing reader's error.
template <const auto &Keys, class Record>
int exec_serialize_read_section(Record *c, FILE *f) {
        for (;;) {
                OwnedStr line;
                int r = deserialize_read_line(f, line.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        return 0;
                OwnedStr suffix;
                const char *value = nullptr;
                const auto *k = exec_serialize_match_line<Keys>(line.get(), &value, suffix);
                if (!k) {
                        log_warning("Failed to parse serialized line, ignoring: %s", line.get());
                        continue;
                }
                r = k->read(c, suffix ? suffix.get() : "", value);
                if (r == -ENOMEM)
                        return log_debug_errno(r, "Out of memory.");
                if (r < 0)
                        return r;
        }
}
