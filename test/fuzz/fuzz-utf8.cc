// Fuzz target for UTF-8 validation and repair, display escaping and the UTF-16 conversions.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "log.h"
#include "owned.h"
#include "utf8.h"

// What a UTF-16 to UTF-8 to UTF-16 trip leaves of the units: surrogate pairs, and everything else
// but stray surrogates, up to the first 0 unit.
static std::u16string utf16_without_stray_surrogates(const std::u16string &u) {
        std::u16string r;
        for (size_t i = 0; i < u.size() && u[i] != 0; i++) {
                char16_t c = u[i];
                if (c >= 0xDC00 && c <= 0xDFFF)
                        continue;
                if (c >= 0xD800 && c <= 0xDBFF) {
                        if (i + 1 >= u.size())
                                break;
                        if (u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF)
                                continue;
                        r += c;
                        r += u[++i];
                        continue;
                }
                r += c;
        }
        return r;
}

// The first byte picks a display width and the forced ellipsis; the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;

        const size_t width = data[0] == 0xFF ? SIZE_MAX : data[0] >> 1;
        const bool force_ellipsis = data[0] & 1;
        const std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
        const char *s = bytes.c_str(); // up to the first NUL

        // Validity, counting and the ASCII copy agree.
        const bool valid = utf8_is_valid(s);
        assert_se(valid == (utf8_n_codepoints(s) != SIZE_MAX));
        char *ascii = nullptr;
        int r = utf8_to_ascii(s, '?', &ascii);
        OwnedStr a{ascii};
        assert_se(valid ? r == 0 && strlen(a.get()) == utf8_n_codepoints(s) : r == -EINVAL);

        // Repair gives valid text and leaves valid text alone.
        OwnedStr repaired{utf8_escape_invalid(s)};
        assert_se(repaired && utf8_is_valid(repaired.get()));
        assert_se(!valid || strcmp(repaired.get(), s) == 0);

        // Display escaping stays within its width and gives printable, valid text.
        OwnedStr shown{utf8_escape_non_printable_full(s, width, force_ellipsis)};
        assert_se(shown && utf8_is_valid(shown.get()));
        assert_se(width == SIZE_MAX || utf8_console_width(shown.get()) <= width);
        assert_se(utf8_is_printable(shown.get(), strlen(shown.get())));

        // Any bytes convert to UTF-16 without growing; valid text comes back unchanged.
        Owned<char16_t, free> u16{utf8_to_utf16(bytes.data(), bytes.size())};
        assert_se(u16);
        assert_se(char16_strlen(u16.get()) <= bytes.size());
        if (valid) {
                OwnedStr back{utf16_to_utf8(u16.get(), SIZE_MAX)};
                assert_se(back && strcmp(back.get(), s) == 0);
        }

        // The same bytes read as UTF-16 (an odd last byte is ignored): only stray surrogates are lost.
        std::u16string units(bytes.size() / 2, u'\0');
        memcpy(units.data(), bytes.data(), units.size() * 2);
        OwnedStr from16{utf16_to_utf8(units.data(), bytes.size())};
        assert_se(from16);
        Owned<char16_t, free> again{utf8_to_utf16(from16.get(), SIZE_MAX)};
        assert_se(again && std::u16string(again.get()) == utf16_without_stray_surrogates(units));

        return 0;
}
