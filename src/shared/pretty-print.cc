// Pretty printing for the command-line tools: terminal hyperlinks.
#include "pretty-print.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "env-util.h"
#include "log.h"
#include "string-util.h"
#include "terminal-util.h"

namespace {

int cached_urlify_enabled = -1;

} // namespace

bool urlify_enabled(void) {
        if (cached_urlify_enabled < 0) {
                int r = getenv_bool("VEXMORA_URLIFY");
                cached_urlify_enabled = r >= 0 ? r : get_color_mode() != COLOR_OFF;
        }
        return cached_urlify_enabled;
}

int terminal_urlify(const char *url, const char *text, char **ret) {
        assert_se(url);
        assert_se(ret);

        const char *shown = isempty(text) ? url : text;
        char *n;
        if (urlify_enabled()) {
                // An OSC 8 hyperlink: terminals that lack them show the text alone.
                if (asprintf(&n, "\x1B]8;;%s\x1B\\%s\x1B]8;;\x1B\\", url, shown) < 0)
                        return -ENOMEM;
        } else if (!(n = strdup(shown)))
                return -ENOMEM;
        *ret = n;
        return 0;
}

int terminal_urlify_man(const char *page, const char *section, char **ret) {
        assert_se(page);
        assert_se(section);

        char *u, *t;
        if (asprintf(&u, "man:%s(%s)", page, section) < 0)
                return -ENOMEM;
        OwnedStr url{u};
        if (asprintf(&t, "%s(%s) man page", page, section) < 0)
                return -ENOMEM;
        OwnedStr text{t};
        return terminal_urlify(url.get(), text.get(), ret);
}
