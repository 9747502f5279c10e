// Recovery keys in modhex: generation and the canonical form of what a user typed.
#include "recovery-key.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "memory-util.h"
#include "random-util.h"
#include "string-util.h"

namespace {

constexpr size_t kKeyBytes = 32;
// 71 characters: 64 of modhex and 7 dashes, without the NUL that the macro counts.
constexpr size_t kCanonicalLength = RECOVERY_KEY_MODHEX_FORMATTED_LENGTH - 1;
// 64 characters, two for each of the 32 bytes.
constexpr size_t kBareLength = kKeyBytes * 2;

} // namespace

const char modhex_alphabet[16] = {'c', 'b', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'n', 'r', 't', 'u', 'v'};

int decode_modhex_char(char x) {
        char c = ascii_tolower(x);
        // The index is the value: 'c' gives 0 and 'v' gives 15. The array has no NUL, so sizeof is
        // exactly its 16 characters.
        for (size_t i = 0; i < sizeof modhex_alphabet; i++)
                if (c == modhex_alphabet[i])
                        return static_cast<int>(i);
        return -EINVAL;
}

int make_recovery_key(char **ret) {
        assert_se(ret);

        // The raw bytes are as secret as the text made from them, so both buffers are owned by
        // OwnedSecret on every return path.
        OwnedSecret<uint8_t> key{static_cast<uint8_t *>(malloc(kKeyBytes))};
        if (!key)
                return -ENOMEM;
        if (int r = crypto_random_bytes(key.get(), kKeyBytes); r < 0)
                return r;

        OwnedSecret<char> formatted{static_cast<char *>(malloc(RECOVERY_KEY_MODHEX_FORMATTED_LENGTH))};
        if (!formatted)
                return -ENOMEM;

        size_t j = 0;
        for (size_t i = 0; i < kKeyBytes; i++) {
                // High nibble first: the byte 0x1f becomes 'b' (1) and 'v' (15).
                // normalize_recovery_key() reads pairs in the same order.
                formatted.get()[j++] = modhex_alphabet[key.get()[i] >> 4];
                formatted.get()[j++] = modhex_alphabet[key.get()[i] & 0xf];
                // The last byte gets a dash too, which makes 64 + 8 = 72 characters and fills the
                // buffer exactly. That final dash is then overwritten by the NUL.
                if (i % 4 == 3)
                        formatted.get()[j++] = '-';
        }
        assert_se(j == RECOVERY_KEY_MODHEX_FORMATTED_LENGTH);
        assert_se(formatted.get()[j - 1] == '-');
        formatted.get()[j - 1] = '\0';

        *ret = formatted.release();
        return 0;
}

int normalize_recovery_key(const char *password, char **ret) {
        assert_se(password);
        assert_se(ret);

        size_t n = strlen(password);
        // The length alone picks the form, 64 without dashes or 71 with them; a key with only some
        // of its dashes is refused here.
        if (n != kBareLength && n != kCanonicalLength)
                return -EINVAL;
        const bool dashed = n == kCanonicalLength;

        // Erased on failure too: the first groups of a mistyped key are still most of a real one.
        OwnedSecret<char> out{static_cast<char *>(malloc(RECOVERY_KEY_MODHEX_FORMATTED_LENGTH))};
        if (!out)
                return -ENOMEM;

        size_t j = 0;
        for (size_t i = 0; i < kKeyBytes; i++) {
                // Each full group before byte i adds one dash. Byte 5 of a dashed key is at 2 * 5
                // + 5 / 4 = 11: characters 0 to 7, a dash at 8, byte 4 at 9 and 10.
                size_t at = dashed ? 2 * i + i / 4 : 2 * i;
                int hi = decode_modhex_char(password[at]);
                if (hi < 0)
                        return -EINVAL;
                int lo = decode_modhex_char(password[at + 1]);
                if (lo < 0)
                        return -EINVAL;
                // Written from the alphabet and not copied from the input, which turns upper case
                // into lower case.
                out.get()[j++] = modhex_alphabet[hi];
                out.get()[j++] = modhex_alphabet[lo];

                if (i % 4 == 3 && i != kKeyBytes - 1) {
                        // After the fourth byte of a group: for i = 3 the pair is at 6 and 7, the
                        // dash at 8. The last group is left out, as no dash follows it.
                        if (dashed && password[at + 2] != '-')
                                return -EINVAL;
                        out.get()[j++] = '-';
                }
        }
        assert_se(j == kCanonicalLength);
        out.get()[j] = '\0';

        *ret = out.release();
        return 0;
}
