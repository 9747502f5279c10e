// NUL-separated lists: strings laid one after another, each with its NUL, ended by an empty string.
#include "nulstr-util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "hashmap.h"
#include "log.h"
#include "memory-util.h"
#include "owned.h"
#include "string-util.h"
#include "strv.h"

const char *nulstr_get(const char *nulstr, const char *s) {
        for (const char *i : nulstr_range(nulstr))
                if (streq(i, s))
                        return i;
        return nullptr;
}

char **strv_split_nulstr(const char *nulstr) {
        OwnedStrv l;
        size_t n = 0;
        for (const char *i : nulstr_range(nulstr))
                if (strv_extend_with_size(inout(l), &n, i) < 0)
                        return nullptr;
        if (!l)
                l.reset(strv_new(nullptr));
        return TAKE_PTR(l);
}

char **strv_parse_nulstr_full(const char *s, size_t size, bool drop_trailing_nuls) {
        assert_se(s || size == 0);

        if (drop_trailing_nuls)
                while (size > 0 && s[size - 1] == 0)
                        size--;

        // The entries may be passwords: what is dropped on failure is erased.
        OwnedStrvErase l;
        size_t n = 0;
        for (const char *p = s, *end = s + size; p < end;) {
                const char *nul = static_cast<const char *>(memchr(p, 0, end - p));
                const char *e = nul ?: end;
                OwnedSecret<char> entry{strndup(p, e - p)};
                if (!entry || strv_push_with_size(inout(l), &n, entry.get()) < 0)
                        return nullptr;
                entry.release();
                p = nul ? nul + 1 : end;
        }
        if (!l)
                l.reset(strv_new(nullptr));
        return TAKE_PTR(l);
}

int strv_make_nulstr(char *const *l, char **ret, size_t *ret_size) {
        assert_se(ret);

        size_t size = 0;
        for (char *s : strv_range(l)) {
                size_t k = strlen(s) + 1;
                if (k > SIZE_MAX - 2 - size)
                        return -ENOMEM;
                size += k;
        }

        // The list's own end: one more NUL, and two for the empty list.
        char *m = static_cast<char *>(calloc(size + 1 + (size == 0), 1));
        if (!m)
                return -ENOMEM;
        char *p = m;
        for (char *s : strv_range(l))
                p = stpcpy(p, s) + 1;

        *ret = m;
        if (ret_size)
                *ret_size = size;
        return 0;
}

int set_make_nulstr(Set *s, char **ret, size_t *ret_size) {
        // The array lends the set's strings: only the array is ours to free.
        Owned<char *, free> l{hashmap_get_strv(s)};
        if (!l)
                return -ENOMEM;
        return strv_make_nulstr(l.get(), ret, ret_size);
}
