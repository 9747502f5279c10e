// Names carried in object paths as escaped elements, below a prefix or in a path template.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "bus-internal.h"
#include "escape.h"
#include "log.h"
#include "path-util.h"
#include "strv.h"
#include "vexmora/vx-bus.h"

// Turns outside strings into object path elements and back. Encoding escapes each string into a
// label and joins it to a prefix or puts it in place of a "%" in a template; decoding checks the
// path against the prefix or template, cuts the labels out and unescapes them. The decoders return
// 1 for a path that fits and 0 for one that does not. The strings they hand out are new
// allocations that the caller frees.
int vx_bus_path_encode(const char *prefix, const char *external_id, char **ret_path) {
        assert_return(object_path_is_valid(prefix), -EINVAL);
        assert_return(external_id, -EINVAL);
        assert_return(ret_path, -EINVAL);

        OwnedStr e{bus_label_escape(external_id)};
        if (!e)
                return -ENOMEM;
        char *p = path_join(prefix, e.get());
        if (!p)
                return -ENOMEM;
        *ret_path = p;
        return 0;
}

// For path "/a/foo" and prefix "/a" the rest "foo" is unescaped and 1 is returned. A path
// elsewhere is no error: it gives 0 and sets *external_id to NULL.
int vx_bus_path_decode(const char *path, const char *prefix, char **external_id) {
        assert_return(object_path_is_valid(path), -EINVAL);
        assert_return(object_path_is_valid(prefix), -EINVAL);
        assert_return(external_id, -EINVAL);

        const char *e = object_path_startswith(path, prefix);
        if (!e) {
                *external_id = nullptr;
                return 0;
        }
        char *ret = bus_label_unescape(e);
        if (!ret)
                return -ENOMEM;
        *external_id = ret;
        return 1;
}

// Reads one string argument for each "%", in order; passing fewer is undefined behaviour. "/a/%/b"
// with "x" gives "/a/x/b".
int vx_bus_path_encode_many(char **out, const char *path_template, ...) {
        assert_return(out, -EINVAL);
        assert_return(path_template, -EINVAL);

        OwnedStr path{strdup("")};
        if (!path)
                return -ENOMEM;
        va_list ap;
        va_start(ap, path_template);
        int r = 0;
        for (const char *t = path_template; *t;) {
                // Copies the literal run up to the next "%"; a length of 0 means t stands on one.
                if (size_t n = strcspn(t, "%"); n > 0) {
                        if (!strextendn(inout(path), t, n)) {
                                r = -ENOMEM;
                                break;
                        }
                        t += n;
                        continue;
                }
                t++;
                const char *arg = va_arg(ap, const char *);
                // Errors leave the loop with break rather than return, so that va_end() runs on
                // every way out.
                if (!arg) {
                        r = -EINVAL;
                        break;
                }
                OwnedStr label{bus_label_escape(arg)};
                if (!label || !strextend(inout(path), label.get())) {
                        r = -ENOMEM;
                        break;
                }
        }
        va_end(ap);
        if (r < 0)
                return r;

        *out = TAKE_PTR(path);
        return 0;
}

// The unescaped labels of path at the template's "%" signs, appended to *labels and counted in *n: 1
// with them, 0 when path does not fit.
static int path_match_template(const char *path, const char *path_template, char ***labels, size_t *n_labels) {
        const char *t = path_template, *p = path;
        for (;;) {
                size_t n = strcspn(t, "%");
                // A path shorter than the literal part simply differs at its end, where strncmp()
                // stops.
                if (strncmp(p, t, n) != 0)
                        return 0;
                t += n;
                p += n;
                if (*t == 0)
                        return *p == 0;

                t++; // past "%"
                // The text from "%" to the next slash is a suffix that the path element must end
                // with. Template "/a/%x/b" and path "/a/foox/b" give suffix 1 and label 4, so the
                // last character is compared with "x" and the first three, "foo", are the label.
                size_t suffix = strcspn(t, "/");
                size_t label = strcspn(p, "/");
                if (label < suffix || strncmp(p + label - suffix, t, suffix) != 0)
                        return 0;
                OwnedStr l{bus_label_unescape_n(p, label - suffix)};
                if (!l)
                        return -ENOMEM;
                if (strv_consume_with_size(labels, n_labels, TAKE_PTR(l)) < 0)
                        return -ENOMEM;
                t += suffix;
                p += label;
        }
}

int vx_bus_path_decode_many(const char *path, const char *path_template, ...) {
        assert_return(path, -EINVAL);
        assert_return(path_template, -EINVAL);

        OwnedStrv labels;
        size_t n = 0;
        // Matching is finished before an output argument is touched, so on 0 or an error the
        // caller's variables keep their values.
        int r = path_match_template(path, path_template, inout(labels), &n);
        if (r <= 0)
                return r;

        // Each label goes to its caller's slot or is freed; the vector itself is freed last.
        Owned<char *, free> l{labels.release()};
        va_list ap;
        va_start(ap, path_template);
        for (size_t i = 0; i < n; i++) {
                // A NULL argument still takes its turn, which lets a caller skip a label without
                // shifting the later ones.
                if (char **arg = va_arg(ap, char **))
                        *arg = l.get()[i];
                else
                        free(l.get()[i]);
        }
        va_end(ap);
        return 1;
}
