// Fuzz target for backslash unescaping and the escapers it reverses.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "escape.h"
#include "log.h"
#include "owned.h"

// Unescaping then escaping does not give the input back ("\x41" comes back as "A"), but escaping then
// unescaping always does, and so does escaping then unescaping whatever an unescape produced.
static void assert_round_trip(const char *s, size_t n) {
        OwnedStr e{cescape_length(s, n)};
        assert_se(e);
        assert_se(strlen(e.get()) >= n);

        char *raw = nullptr;
        assert_se(cunescape(e.get(), CUNESCAPE_ALLOW_NUL, &raw) == (ssize_t) n);
        OwnedStr back{raw};
        assert_se(memcmp(back.get(), s, n) == 0);
}

// The first byte picks the flags; the rest is the escaped text, NUL bytes included.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;

        const CUnescapeFlags flags = static_cast<CUnescapeFlags>(data[0] & (CUNESCAPE_KEEP_BAD | CUNESCAPE_ALLOW_NUL));
        const char *s = reinterpret_cast<const char *>(data) + 1;
        const size_t n = size - 1;

        assert_round_trip(s, n);

        char *raw = nullptr;
        ssize_t r = cunescape_length_with_prefix(s, n, nullptr, flags, &raw);
        OwnedStr u{raw};
        assert_se(r >= 0 || r == -EINVAL || r == -ENOMEM);
        assert_se(!(r == -EINVAL && (flags & CUNESCAPE_KEEP_BAD)));
        if (r >= 0) {
                // Decoding never grows the text; NUL bytes come only from the input or when allowed.
                assert_se((size_t) r <= n);
                assert_se(u.get()[r] == '\0');
                if (!(flags & CUNESCAPE_ALLOW_NUL) && !memchr(s, 0, n))
                        assert_se(!memchr(u.get(), 0, r));
                assert_round_trip(u.get(), r);

                // Keeping bad escapes changes nothing where there are none.
                if (!(flags & CUNESCAPE_KEEP_BAD)) {
                        char *kept = nullptr;
                        assert_se(cunescape_length_with_prefix(s, n, nullptr, flags | CUNESCAPE_KEEP_BAD, &kept) == r);
                        OwnedStr k{kept};
                        assert_se(memcmp(k.get(), u.get(), r) == 0);
                }

                // A prefix is put in front, and counted.
                char *prefixed = nullptr;
                assert_se(cunescape_length_with_prefix(s, n, "pre", flags, &prefixed) == r + 3);
                OwnedStr pr{prefixed};
                assert_se(memcmp(pr.get(), "pre", 3) == 0 && memcmp(pr.get() + 3, u.get(), r) == 0);
        }

        // Hex escaping for display reads back when nothing was cut.
        const std::string text(s, n);
        OwnedStr x{xescape(text.c_str(), ":")};
        assert_se(x);
        char *xraw = nullptr;
        assert_se(cunescape(x.get(), static_cast<CUnescapeFlags>(0), &xraw) == (ssize_t) strlen(text.c_str()));
        OwnedStr xback{xraw};
        assert_se(strcmp(xback.get(), text.c_str()) == 0);

        return 0;
}
