// Files a service asks the manager to open for it: the record, its text form and its flag names.
#include "open-file.h"

#include <errno.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "escape.h"
#include "extract-word.h"
#include "fd-util.h"
#include "path-util.h"
#include "string-table.h"
#include "string-util.h"

namespace {

// Indexed by bit position.
constexpr const char *const open_file_flags_table[] = {
        "read-only",
        "append",
        "truncate",
        "graceful",
};
// Ties the table to the top enum bit: four names give 1U << 3 = 8, which is OPEN_FILE_GRACEFUL.
// Adding a name without moving _OPEN_FILE_MAX stops the build.
static_assert(1U << (ELEMENTSOF(open_file_flags_table) - 1) == _OPEN_FILE_MAX);

// Collects one bit per comma-separated word, so "append,graceful" gives 2 | 8 = 10. *ret is
// written only once the whole list has been accepted.
int parse_flags(const char *options, OpenFileFlags *ret) {
        OpenFileFlags flags = OpenFileFlags(0);
        for (const char *p = options;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), ",", ExtractFlags(0));
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                int f = open_file_flags_from_string(word.get());
                // A repeated word is refused like an unknown one. Flags that exclude each other,
                // such as read-only with append, pass here and are caught by open_file_validate().
                if (f < 0 || (flags & OpenFileFlags(f)))
                        return -EINVAL;
                flags |= OpenFileFlags(f);
        }
        *ret = flags;
        return 0;
}

} // namespace

int open_file_parse(const char *v, OpenFile **ret) {
        assert_se(v);
        assert_se(ret);

        // Every ":" ends a field, so an empty descriptor name keeps its place before the options.
        const char *p = v;
        OwnedStr path, fdname, options;
        int r = extract_many_words(&p, ":", EXTRACT_C_ESCAPES | EXTRACT_EMPTY_FIELDS, path.put(), fdname.put(),
                                   options.put());
        if (r < 0)
                return r;
        // A p still set after three fields means that text is left over, so "/a:b:append:x" is an
        // error and its tail is not dropped.
        if (r == 0 || p)
                return -EINVAL;

        OpenFileFlags flags = OpenFileFlags(0);
        if (options)
                if (r = parse_flags(options.get(), &flags); r < 0)
                        return r;

        // Both "/var/log/app" and "/var/log/app::append" come here and get the name "app".
        if (isempty(fdname.get()))
                if (r = path_extract_filename(path.get(), fdname.put()); r < 0)
                        return r;

        OwnedOpenFile of{static_cast<OpenFile *>(calloc(1, sizeof(OpenFile)))};
        if (!of)
                return -ENOMEM;
        // The strings move into the entry before validation, so that open_file_free() releases
        // them with it on failure.
        of->path = TAKE_PTR(path);
        of->fdname = TAKE_PTR(fdname);
        of->flags = flags;
        if (open_file_validate(of.get()) < 0)
                return -EINVAL;

        *ret = TAKE_PTR(of);
        return 0;
}

int open_file_validate(const OpenFile *of) {
        assert_se(of);

        if (!path_is_valid_full(of->path, /* accept_dot_dot= */ true) || !path_is_absolute(of->path))
                return -EINVAL;
        if (!fdname_is_valid(of->fdname))
                return -EINVAL;
        // Graceful is left out of the count: append with graceful passes, while read-only with
        // truncate, 1 | 4 = 5, has two bits set and fails.
        if (__builtin_popcount(of->flags & (OPEN_FILE_READ_ONLY | OPEN_FILE_APPEND | OPEN_FILE_TRUNCATE)) > 1)
                return -EINVAL;
        // The mask is (8 << 1) - 1 = 15. Higher bits have no name in the table, so
        // open_file_to_string() would lose them.
        if (of->flags & ~_OPEN_FILE_MASK_ALL)
                return -EINVAL;
        return 0;
}

// Omits what the parser can restore: path "/etc/foo" with name "foo" gives "/etc/foo", or
// "/etc/foo::read-only" with that flag; name "bar" gives "/etc/foo:bar:read-only".
int open_file_to_string(const OpenFile *of, char **ret) {
        assert_se(of);
        assert_se(ret);

        // A path without a usable last component ("/", "/a/..") cannot imply the name: it is written out.
        OwnedStr fname;
        if (int r = path_extract_filename(of->path, fname.put()); r < 0 && r != -EADDRNOTAVAIL && r != -EINVAL)
                return r;

        // The descriptor name is escaped as the path is: it may hold a backslash, which the parser unescapes.
        OwnedStr s{xescape(of->path, ":")};
        if (!s)
                return -ENOMEM;

        bool has_fdname = !streq_ptr(fname.get(), of->fdname);
        if (has_fdname) {
                OwnedStr fdname{xescape(of->fdname, ":")};
                if (!fdname || !strextend(inout(s), ":", fdname.get()))
                        return -ENOMEM;
        }

        if (of->flags != 0) {
                // The second ":" keeps the place of the omitted name; with a single one the parser
                // would take the flags for the descriptor name.
                if (!strextend(inout(s), has_fdname ? ":" : "::"))
                        return -ENOMEM;
                const char *separator = "";
                for (size_t b = 0; b < ELEMENTSOF(open_file_flags_table); b++)
                        if (of->flags & (1U << b)) {
                                if (!strextend(inout(s), separator, open_file_flags_table[b]))
                                        return -ENOMEM;
                                separator = ",";
                        }
        }

        *ret = TAKE_PTR(s);
        return 0;
}

// Only an exact single bit matches, so 0 and combinations such as 3 give null.
const char *open_file_flags_to_string(OpenFileFlags flag) {
        for (size_t b = 0; b < ELEMENTSOF(open_file_flags_table); b++)
                if (flag == (1U << b))
                        return open_file_flags_table[b];
        return nullptr;
}

int open_file_flags_from_string(const char *s) {
        ssize_t b = string_table_lookup(open_file_flags_table, ELEMENTSOF(open_file_flags_table), s);
        if (b < 0)
                return -EINVAL;
        // The table index is the bit position: "truncate" is at index 2 and gives 4.
        return 1 << b;
}

// Does not touch next and prev: a linked entry must be taken out of its list first, or its
// neighbours keep pointing to freed memory.
OpenFile *open_file_free(OpenFile *of) {
        if (!of)
                return nullptr;
        free(of->path);
        free(of->fdname);
        free(of);
        return nullptr;
}
