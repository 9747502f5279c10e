// Fuzz target for ellipsizing to display columns and for tab and colour-sequence stripping.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "ellipsize.h"
#include "log.h"
#include "owned.h"
#include "utf8.h"

// The first byte picks the width, the second the ellipsis position; the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 2)
                return 0;
        static bool once = (setenv("VEXMORA_UTF8", "1", 1), true);
        (void) once;

        const size_t width = data[0] == 0xFF ? SIZE_MAX : data[0];
        const unsigned percent = data[1] % 101;
        // An exact-size copy, so that reading past the given length is caught by the sanitizer.
        const size_t n = size - 2;
        OwnedStr text{(char *) malloc(n ? n : 1)};
        assert_se(text);
        memcpy(text.get(), data + 2, n);

        OwnedStr e{ellipsize_mem(text.get(), n, width, percent)};
        const std::string bytes(text.get(), n);
        const bool valid = utf8_is_valid_n(text.get(), n) && !memchr(text.get(), 0, n);
        if (valid)
                assert_se(e);
        if (e && valid && !memchr(text.get(), '\x1b', n) && !memchr(text.get(), '\t', n)) {
                // Without sequences or tabs every character's columns are visible to the counter.
                assert_se(utf8_is_valid(e.get()));
                assert_se(width == SIZE_MAX || utf8_console_width(e.get()) <= width ||
                          strcmp(e.get(), bytes.c_str()) == 0);
        }

        // Stripping: the length it reports is the length of its text, and highlights only move forward.
        char *b = (char *) malloc(n + 1);
        assert_se(b);
        memcpy(b, data + 2, n);
        b[n] = 0;
        size_t sz = n, hl[2] = {n / 2, n};
        char *r = strip_tab_ansi(&b, &sz, hl);
        OwnedStr stripped{b};
        assert_se(r == b);
        assert_se(b[sz] == 0);
        assert_se(hl[0] >= n / 2 && hl[1] >= n && hl[0] <= hl[1]);
        if (!memchr(data + 2, 0, n))
                assert_se(strlen(b) == sz);
        return 0;
}
