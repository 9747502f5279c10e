// Path strings: components, validity, comparison and joining.
#include "path-util.h"

#include <errno.h>
#include <string.h>

#include "log.h"
#include "string-util.h"

// Skips slashes and "." components ("./" pairs, and a lone "." at the end).
static const char *skip_slash_or_dot(const char *p) {
        for (;;) {
                if (p[0] == '/')
                        p++;
                else if (p[0] == '.' && p[1] == '/')
                        p += 2;
                else if (p[0] == '.' && p[1] == 0)
                        p++;
                else
                        return p;
        }
}

int path_find_first_component(const char **p, bool accept_dot_dot, const char **ret) {
        assert_se(p);

        if (!*p) {
                if (ret)
                        *ret = nullptr;
                return 0;
        }

        const char *q = skip_slash_or_dot(*p);
        if (*q == 0) {
                *p = q;
                if (ret)
                        *ret = nullptr;
                return 0;
        }

        size_t len = strcspn(q, "/");
        if (len > FILENAME_MAX_LEN)
                return -EINVAL;
        if (!accept_dot_dot && len == 2 && q[0] == '.' && q[1] == '.')
                return -EINVAL;

        *p = skip_slash_or_dot(q + len);
        if (ret)
                *ret = q;
        return (int) len;
}

int path_compare(const char *a, const char *b) {
        if (a == b)
                return 0;
        if (!a)
                return -1;
        if (!b)
                return 1;

        bool abs_a = a[0] == '/', abs_b = b[0] == '/';
        if (abs_a != abs_b)
                return abs_a ? 1 : -1;

        for (;;) {
                const char *x, *y;
                int j = path_find_first_component(&a, true, &x);
                int k = path_find_first_component(&b, true, &y);

                // An over-long component makes a path invalid: such paths sort after valid ones.
                if (j < 0 || k < 0) {
                        if (j >= 0)
                                return -1;
                        if (k >= 0)
                                return 1;
                        return strcmp(a, b);
                }

                if (j == 0)
                        return k == 0 ? 0 : -1;
                if (k == 0)
                        return 1;

                int r = memcmp(x, y, (size_t) (j < k ? j : k));
                if (r != 0)
                        return r;
                if (j != k)
                        return j < k ? -1 : 1;
        }
}

bool dot_or_dot_dot(const char *s) {
        return s && (streq(s, ".") || streq(s, ".."));
}

bool filename_part_is_valid(const char *s) {
        if (!s)
                return false;
        const char *e = strchrnul(s, '/');
        return *e == 0 && e - s <= FILENAME_MAX_LEN;
}

bool filename_is_valid(const char *s) {
        return !isempty(s) && !dot_or_dot_dot(s) && filename_part_is_valid(s);
}
