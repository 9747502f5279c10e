// What the key-table sections of the executor state stream share: finding a line's row (a key ending in "-"
// is a prefix whose rest names an item) and reading lines up to the section's empty line.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <string.h>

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

// The row of keys that line belongs to, with the key's suffix in suffix (unset for a whole key) and the
// value in *ret_value; NULL when no row takes it, or on -ENOMEM (suffix unset then too).
template <class Key, size_t N>
const Key *exec_serialize_match_line(const Key (&keys)[N], const char *line, const char **ret_value, OwnedStr &suffix) {
        for (const Key &k : keys) {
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
template <class Key, size_t N, class Record>
int exec_serialize_read_section(const Key (&keys)[N], Record *c, FILE *f) {
        for (;;) {
                OwnedStr line;
                int r = deserialize_read_line(f, line.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        return 0;
                OwnedStr suffix;
                const char *value = nullptr;
                const Key *k = exec_serialize_match_line(keys, line.get(), &value, suffix);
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
