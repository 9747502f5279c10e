// Fuzz target for the hexadecimal, base32hex and base64 decoders and the base64 display layout.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "hexdecoct.h"
#include "log.h"
#include "owned.h"

namespace {

// Decoded text is NUL-terminated behind its data.
void check_terminated(void *mem, size_t size) {
        assert_se(static_cast<char *>(mem)[size] == '\0');
}

void fuzz_hex(const std::string &text, bool secure) {
        void *mem = nullptr;
        size_t size = 0;
        if (unhexmem_full(text.data(), text.size(), secure, &mem, &size) < 0)
                return;
        Owned<void, free> m{mem};
        check_terminated(mem, size);
        OwnedStr again{hexmem(mem, size)};
        assert_se(again && strlen(again.get()) == 2 * size);
}

void fuzz_base32hex(const std::string &text, bool padding) {
        void *mem = nullptr;
        size_t size = 0;
        if (unbase32hexmem(text.data(), text.size(), padding, &mem, &size) < 0)
                return;
        Owned<void, free> m{mem};
        check_terminated(mem, size);
        // Accepted text is exactly what the encoder writes for the data.
        OwnedStr again{base32hexmem(mem, size, padding)};
        assert_se(again && text == again.get());
}

void fuzz_base64(const std::string &text, bool secure, size_t width) {
        void *mem = nullptr;
        size_t size = 0;
        if (unbase64mem_full(text.data(), text.size(), secure, &mem, &size) < 0)
                return;
        Owned<void, free> m{mem};
        check_terminated(mem, size);

        char *enc = nullptr;
        ssize_t n = base64mem_full(mem, size, width == 0 ? SIZE_MAX : width, &enc);
        OwnedStr e{enc};
        assert_se(n >= 0 && (size_t) n == strlen(enc));
        void *back = nullptr;
        size_t back_size = 0;
        assert_se(unbase64mem_full(enc, (size_t) n, false, &back, &back_size) == 0);
        Owned<void, free> b{back};
        assert_se(back_size == size && memcmp(back, mem, size) == 0);

        // The display layout holds the same symbols, whatever the terminal's width.
        char *s = strdup("prefix");
        assert_se(s);
        n = base64_append(&s, strlen(s), mem, size, width % 8, width);
        OwnedStr appended{s};
        assert_se(n >= 0 && (size_t) n == strlen(s));
        assert_se(unbase64mem_full(s + 6, SIZE_MAX, false, &back, &back_size) == 0);
        b.reset(back);
        assert_se(back_size == size && memcmp(back, mem, size) == 0);
}

} // namespace

// The first byte picks the decoder, its flag and a line width; the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;

        const bool flag = data[0] & 1;
        const size_t width = data[0] >> 3;
        const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
        switch ((data[0] >> 1) & 3) {
        case 0:
                fuzz_hex(text, flag);
                break;
        case 1:
                fuzz_base32hex(text, flag);
                break;
        default:
                fuzz_base64(text, flag, width);
                break;
        }
        return 0;
}
