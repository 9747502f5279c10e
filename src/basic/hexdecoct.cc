// Conversions between binary data and text: single digits, hexadecimal, base32hex and base64.
#include "hexdecoct.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "alloc-util.h"
#include "log.h"
#include "memory-util.h"
#include "owned.h"
#include "string-util.h"

// Converts single digits and whole buffers between bytes and text in several bases. The digit
// encoders that the buffer encoders call mask their argument, so wider values can be passed and
// the upper bits fall away. The digit decoders return -EINVAL for a foreign character, which the
// buffer decoders test before they combine digits. Buffer encoders check the output size for
// overflow, allocate once and fill through a moving pointer. Buffer decoders allocate enough room
// first, validate while they write, and store results only after the whole input was accepted.
// base64_append() takes the unbroken text of base64mem() and lays it out in lines.
char octchar(int x) {
        return static_cast<char>('0' + (x & 7));
}

int unoctchar(char c) {
        if (c >= '0' && c <= '7')
                return c - '0';
        return -EINVAL;
}

// Uses the last decimal digit of x without its sign: 127 and -127 both give '7'. The sign is
// dropped after the remainder is taken, so INT_MIN is handled without overflow.
char decchar(int x) {
        // x % 10 is negative for negative x: keep the digit in range.
        int d = x % 10;
        return static_cast<char>('0' + (d < 0 ? -d : d));
}

int undecchar(char c) {
        if (c >= '0' && c <= '9')
                return c - '0';
        return -EINVAL;
}

// Looks at the low four bits only, which lets hexmem() pass a whole byte for the second digit:
// 0xa7 & 15 is 7.
char hexchar(int x) {
        static const char table[] = "0123456789abcdef";
        return table[x & 15];
}

int unhexchar(char c) {
        if (c >= '0' && c <= '9')
                return c - '0';
        if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
        return -EINVAL;
}

char base32hexchar(int x) {
        static const char table[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
        return table[x & 31];
}

// Lower-case letters are refused here, unlike in unhexchar(). The letters follow the ten digits,
// so 'A' is 10 and 'V' is 31.
int unbase32hexchar(char c) {
        if (c >= '0' && c <= '9')
                return c - '0';
        if (c >= 'A' && c <= 'V')
                return c - 'A' + 10;
        return -EINVAL;
}

char base64char(int x) {
        static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        return table[x & 63];
}

char urlsafe_base64char(int x) {
        static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        return table[x & 63];
}

// The two alphabets differ only in their last two symbols, so '+' and '-' both give 62 and '/' and
// '_' both give 63. Text that mixes the alphabets is therefore accepted as well.
int unbase64char(char c) {
        if (c >= 'A' && c <= 'Z')
                return c - 'A';
        if (c >= 'a' && c <= 'z')
                return c - 'a' + 26;
        if (c >= '0' && c <= '9')
                return c - '0' + 52;
        if (c == '+' || c == '-')
                return 62;
        if (c == '/' || c == '_')
                return 63;
        return -EINVAL;
}

namespace {

// Bytes the hexadecimal and base64 decoders step over: whitespace, and NULs inside the length.
bool is_skipped(char c) {
        return c == '\0' || strchr(WHITESPACE, c);
}

// Returns the index of the next byte that matters, or l when only skipped bytes are left. Callers
// must compare the result with l before they read p there.
size_t skip_ignored(const char *p, size_t i, size_t l) {
        while (i < l && is_skipped(p[i]))
                i++;
        return i;
}

// A decoder's output: released on every failure path, erased first when it may hold secrets.
class DecodeBuffer {
      public:
        explicit DecodeBuffer(bool secure) noexcept : secure_(secure) {}
        // Copying is disabled because two objects holding the same pointer would both free it.
        DecodeBuffer(const DecodeBuffer &) = delete;
        DecodeBuffer &operator=(const DecodeBuffer &) = delete;
        ~DecodeBuffer() {
                if (secure_)
                        erase_and_free(p_);
                else
                        free(p_);
        }

        // To be called once per object: a second call would overwrite p_ and leak the first block.
        // The result may be NULL, which the destructor accepts.
        uint8_t *allocate(size_t n) noexcept { return p_ = static_cast<uint8_t *>(malloc(n)); }

        // Ends the data at `end` with a NUL and hands it to the caller.
        int hand_over(uint8_t *end, void **ret, size_t *ret_size) noexcept {
                *end = 0;
                // The size is taken from p_, so it has to be computed before the exchange below
                // clears that pointer.
                if (ret_size)
                        *ret_size = static_cast<size_t>(end - p_);
                if (ret)
                        *ret = std::exchange(p_, nullptr);
                return 0;
        }

      private:
        uint8_t *p_ = nullptr;
        // Fixed at construction, so that each early return of a decoder, which only runs the
        // destructor, still picks the right way to release the buffer.
        bool secure_;
};

} // namespace

char *hexmem(const void *p, size_t l) {
        assert_se(p || l == 0);

        // Guards l * 2 + 1 against wrapping around, which would give a block far smaller than what
        // the loop writes.
        if (l > (SIZE_MAX - 1) / 2)
                return nullptr;
        char *r = static_cast<char *>(malloc(l * 2 + 1));
        if (!r)
                return nullptr;

        const uint8_t *x = static_cast<const uint8_t *>(p);
        char *z = r;
        for (size_t i = 0; i < l; i++) {
                *z++ = hexchar(x[i] >> 4);
                *z++ = hexchar(x[i]);
        }
        *z = 0;
        return r;
}

// Works on pairs of digits, with skipped bytes allowed before either one: "4 1" gives the single
// byte 0x41. Empty text succeeds with size 0 and a buffer holding just the NUL.
int unhexmem_full(const char *p, size_t l, bool secure, void **ret, size_t *ret_size) {
        assert_se(p || l == 0);

        // The length is resolved first because the size computed below would wrap around for
        // SIZE_MAX.
        if (l == SIZE_MAX)
                l = strlen(p);

        DecodeBuffer buf(secure);
        // One byte per two characters, rounded up, plus the NUL. Skipped characters only make the
        // real result shorter, so the loop needs no bounds check on z.
        uint8_t *z = buf.allocate((l + 1) / 2 + 1);
        if (!z)
                return -ENOMEM;

        for (size_t i = 0;;) {
                i = skip_ignored(p, i, l);
                if (i >= l)
                        break;
                int a = unhexchar(p[i++]);
                if (a < 0)
                        return -EINVAL;

                i = skip_ignored(p, i, l);
                // A first digit without a second is reported as -EPIPE, so callers can tell
                // cut-off text from a wrong character.
                if (i >= l)
                        return -EPIPE;
                int b = unhexchar(p[i++]);
                if (b < 0)
                        return -EINVAL;

                *z++ = static_cast<uint8_t>(a << 4 | b);
        }

        return buf.hand_over(z, ret, ret_size);
}

// Turns each group of five bytes into eight digits; a shorter last group gets only the digits its
// bits need. One byte 0xff gives "VS": the digits are 11111 and 11100, the second filled up with
// zero bits. With padding, six "=" follow.
char *base32hexmem(const void *p, size_t l, bool padding) {
        assert_se(p || l == 0);

        // Rounds up without computing l + 4, which could overflow. The block is sized for full
        // groups even without padding, so it may be a little larger than the text.
        size_t groups = l / 5 + (l % 5 != 0);
        if (groups > (SIZE_MAX - 1) / 8)
                return nullptr;
        char *r = static_cast<char *>(malloc(groups * 8 + 1));
        if (!r)
                return nullptr;

        const uint8_t *x = static_cast<const uint8_t *>(p);
        char *z = r;
        for (size_t i = 0; i < l; i += 5) {
                size_t n = l - i < 5 ? l - i : 5;

                // The group's bytes as the top of a 40-bit number, cut into 5-bit digits from the top.
                uint64_t v = 0;
                for (size_t j = 0; j < n; j++)
                        v |= static_cast<uint64_t>(x[i + j]) << (32 - 8 * j);

                // Digits needed for n bytes: enough to hold their 8 × n bits.
                size_t digits = (8 * n + 4) / 5;
                // Digit k sits at bits 35 - 5 * k and up. The cast may drop high bits, but
                // base32hexchar() needs just the lowest five.
                for (size_t k = 0; k < digits; k++)
                        *z++ = base32hexchar(static_cast<int>(v >> (35 - 5 * k)));
                if (padding)
                        for (size_t k = digits; k < 8; k++)
                                *z++ = '=';
        }
        *z = 0;
        return r;
}

// Checks the length first, then decodes eight digits at a time into a 40-bit number. On any error
// the owned buffer is released and neither *mem nor *len is touched.
int unbase32hexmem(const char *p, size_t l, bool padding, void **mem, size_t *len) {
        assert_se(p || l == 0);
        assert_se(mem);
        assert_se(len);

        if (l == SIZE_MAX)
                l = strlen(p);

        if (padding) {
                if (l % 8 != 0)
                        return -EINVAL;
                // At most seven "=" are removed, so a group made of padding alone keeps one and
                // fails the length check below. Padding counts that match no byte count, such as
                // two, are caught there too: six digits are left and tail_bytes[6] is -1.
                for (unsigned n = 0; n < 7 && l > 0 && p[l - 1] == '='; n++)
                        l--;
        }

        // Bytes carried by a last group of 0 to 7 digits; -1 where no byte count fits.
        static constexpr int tail_bytes[8] = {0, -1, 1, -1, 2, 3, -1, 4};
        int tail = tail_bytes[l % 8];
        if (tail < 0)
                return -EINVAL;

        Owned<uint8_t, free> buf(static_cast<uint8_t *>(malloc(l / 8 * 5 + static_cast<size_t>(tail) + 1)));
        if (!buf)
                return -ENOMEM;

        uint8_t *z = buf.get();
        for (size_t i = 0; i < l; i += 8) {
                size_t digits = l - i < 8 ? l - i : 8;
                // Only the last group can be short, so tail describes it; for a full group tail is
                // 0 and 5 is used instead.
                size_t bytes = digits == 8 ? 5 : static_cast<size_t>(tail);

                uint64_t v = 0;
                for (size_t k = 0; k < digits; k++) {
                        int d = unbase32hexchar(p[i + k]);
                        if (d < 0)
                                return -EINVAL;
                        v = v << 5 | static_cast<uint64_t>(d);
                }

                // The last digit's bits below the last whole byte carry nothing and must be zero.
                size_t unused = 5 * digits - 8 * bytes;
                if (v & ((UINT64_C(1) << unused) - 1))
                        return -EINVAL;
                v >>= unused;

                // Writes the highest byte first, matching the order in which the digits were
                // shifted in.
                for (size_t j = bytes; j > 0; j--)
                        *z++ = static_cast<uint8_t>(v >> (8 * (j - 1)));
        }
        *z = 0;

        *len = static_cast<size_t>(z - buf.get());
        *mem = TAKE_PTR(buf);
        return 0;
}

// Encodes three bytes into four symbols and pads the last group with "=". The text is
// NUL-terminated, but the returned length leaves the NUL out. *ret is written only on success.
ssize_t base64mem_full(const void *p, size_t l, size_t line_break, char **ret) {
        assert_se(p || l == 0);
        assert_se(line_break > 0);
        assert_se(ret);

        // Symbols, line feeds between lines of exactly line_break symbols, and the NUL.
        size_t n = l / 3 + (l % 3 != 0), size;
        if (__builtin_mul_overflow(n, 4, &n))
                return -ENOMEM;
        // Using n - 1 avoids a line feed at the very end: 8 symbols with line_break 4 give 7 / 4 =
        // 1 break, not 2.
        size_t breaks = line_break == SIZE_MAX || n == 0 ? 0 : (n - 1) / line_break;
        // The limit keeps the length representable in the signed return type and leaves room for
        // the NUL.
        if (__builtin_add_overflow(n, breaks, &size) || size > static_cast<size_t>(SSIZE_MAX) - 1)
                return -ENOMEM;

        char *b = static_cast<char *>(malloc(size + 1));
        if (!b)
                return -ENOMEM;

        char *z = b;
        auto put = [&](int c) {
                // Each full line takes line_break + 1 bytes with its line feed. With line_break 4
                // the feed goes to offsets 4, 9 and so on, just before the symbol that starts the
                // next line. SIZE_MAX is tested first because adding 1 to it would give a modulus
                // of 0.
                if (line_break != SIZE_MAX && static_cast<size_t>(z - b) % (line_break + 1) == line_break)
                        *z++ = '\n';
                *z++ = static_cast<char>(c);
        };

        const uint8_t *x = static_cast<const uint8_t *>(p);
        size_t i = 0;
        // Comparing the remaining length, not i + 3, with the limit cannot overflow.
        for (; l - i >= 3; i += 3) {
                put(base64char(x[i] >> 2));
                put(base64char((x[i] & 3) << 4 | x[i + 1] >> 4));
                put(base64char((x[i + 1] & 15) << 2 | x[i + 2] >> 6));
                put(base64char(x[i + 2]));
        }
        // Two bytes are 16 bits and fill three symbols; the third has two zero bits at its end,
        // which unbase64mem_full() insists on.
        if (l - i == 2) {
                put(base64char(x[i] >> 2));
                put(base64char((x[i] & 3) << 4 | x[i + 1] >> 4));
                put(base64char((x[i + 1] & 15) << 2));
                put('=');
        } else if (l - i == 1) {
                put(base64char(x[i] >> 2));
                put(base64char((x[i] & 3) << 4));
                put('=');
                put('=');
        }
        *z = 0;

        *ret = b;
        return z - b;
}

// Encodes first, works out the exact size, then grows the prefix once and writes behind it.
// *prefix must be NULL or a block that realloc() accepts. With width 80 and indent 4, a prefix of
// 10 leaves 69 symbols per line at column 11, while a prefix of 50 moves the data to lines of 76
// symbols at column 4.
ssize_t base64_append(char **prefix, size_t plen, const void *p, size_t l, size_t indent, size_t width) {
        assert_se(prefix);
        assert_se(*prefix || plen == 0);
        assert_se(p || l == 0);

        // Lines of their own when the prefix takes more than half the width or leaves no room for
        // the indentation; else continue after the prefix, lining up under the data's first column.
        bool own_lines = plen > width / 2 || indent > width || plen > width - indent;
        size_t ind = own_lines ? indent : plen + 1;
        size_t line_width =
                own_lines ? width - (indent < width ? indent : width) : (width > plen ? width - plen - 1 : 0);
        // A terminal too narrow for the indentation still gets one symbol per line.
        if (line_width == 0)
                line_width = 1;

        OwnedStr text;
        ssize_t n = base64mem(p, l, text.put());
        if (n < 0)
                return n;
        // With no data nothing is added, not even a separator. It also ensures that lines is at
        // least 1, so lines - 1 below cannot wrap.
        if (n == 0)
                return static_cast<ssize_t>(plen);

        size_t len = static_cast<size_t>(n), lines = len / line_width + (len % line_width != 0);

        // The exact length: prefix, separator with its indentation, symbols, a line feed and the
        // indentation before each further line, and the NUL.
        size_t size = 0, gaps = 0;
        bool overflow = __builtin_mul_overflow(lines - 1, ind, &gaps);
        // Once an overflow is seen it sticks and later additions are skipped, so a single test
        // after the last one is enough.
        auto add = [&](size_t v) { overflow = overflow || __builtin_add_overflow(size, v, &size); };
        add(plen);
        if (plen > 0) {
                add(1);
                if (own_lines)
                        add(ind);
        }
        add(len);
        add(gaps);
        add(lines - 1);
        add(1);
        if (overflow || size > static_cast<size_t>(SSIZE_MAX))
                return -ENOMEM;

        // The old pointer stays valid if this fails, so *prefix is replaced only at the end.
        char *t = static_cast<char *>(realloc(*prefix, size));
        if (!t)
                return -ENOMEM;

        char *s = t + plen;
        // Writes 1 + ind bytes, the same amount the size calculation counts for each line start;
        // the two must be changed together.
        auto new_line = [&] {
                *s++ = '\n';
                memset(s, ' ', ind);
                s += ind;
        };
        if (plen > 0) {
                if (own_lines)
                        new_line();
                else
                        *s++ = ' ';
        }
        for (size_t off = 0; off < len;) {
                if (off > 0)
                        new_line();
                size_t act = len - off < line_width ? len - off : line_width;
                memcpy(s, text.get() + off, act);
                s += act;
                off += act;
        }
        *s = 0;

        *prefix = t;
        return s - t;
}

// Reads groups of four symbols through next() and writes up to three bytes for each. "TWE=" has
// the values 19, 22 and 4 and gives 77 and 97, the text "Ma". Unpadded text such as "TWE" ends
// inside a group and returns -EPIPE.
int unbase64mem_full(const char *p, size_t l, bool secure, void **ret, size_t *ret_size) {
        assert_se(p || l == 0);

        if (l == SIZE_MAX)
                l = strlen(p);

        DecodeBuffer buf(secure);
        // Three bytes per full four characters, plus a little for a remainder and the NUL. Written
        // this way it cannot overflow, as l * 3 / 4 could.
        uint8_t *z = buf.allocate(l / 4 * 3 + (l % 4 != 0 ? l % 4 - 1 : 0) + 1);
        if (!z)
                return -ENOMEM;

        // The next symbol's value, PAD for "=", END at the end of the input, or -EINVAL.
        constexpr int PAD = 64, END = 65;
        size_t i = 0;
        auto next = [&]() -> int {
                i = skip_ignored(p, i, l);
                if (i >= l)
                        return END;
                char c = p[i++];
                return c == '=' ? PAD : unbase64char(c);
        };

        // The input may end only before the first symbol of a group. Each later position maps END
        // to -EPIPE, and it must be tested before the value is used as data.
        for (;;) {
                int a = next();
                if (a == END)
                        break;
                if (a < 0 || a == PAD)
                        return -EINVAL;

                int b = next();
                if (b == END)
                        return -EPIPE;
                if (b < 0 || b == PAD)
                        return -EINVAL;

                int c = next();
                if (c == END)
                        return -EPIPE;
                if (c < 0)
                        return -EINVAL;

                int d = next();
                if (d == END)
                        return -EPIPE;
                if (d < 0)
                        return -EINVAL;

                // "xx==" carries one byte, so the low four bits of b are left over and must be
                // zero. "TQ==" passes because Q is 16; "TR==" fails because R is 17.
                if (c == PAD) {
                        if (d != PAD || (b & 15) != 0)
                                return -EINVAL;
                        *z++ = static_cast<uint8_t>(a << 2 | b >> 4);
                        // Skipped bytes may follow the padding; anything else, even a character
                        // outside the alphabet, gives -ENAMETOOLONG.
                        if (next() != END)
                                return -ENAMETOOLONG;
                        break;
                }
                if (d == PAD) {
                        if ((c & 3) != 0)
                                return -EINVAL;
                        *z++ = static_cast<uint8_t>(a << 2 | b >> 4);
                        *z++ = static_cast<uint8_t>(b << 4 | c >> 2);
                        if (next() != END)
                                return -ENAMETOOLONG;
                        break;
                }

                *z++ = static_cast<uint8_t>(a << 2 | b >> 4);
                *z++ = static_cast<uint8_t>(b << 4 | c >> 2);
                *z++ = static_cast<uint8_t>(c << 6 | d);
        }

        return buf.hand_over(z, ret, ret_size);
}

// A short last row is filled with blanks in both halves, so that its text column lines up with the
// rows above. No bytes at all print nothing.
void hexdump(FILE *f, const void *p, size_t s) {
        assert_se(p || s == 0);

        if (!f)
                f = stdout;

        const uint8_t *b = static_cast<const uint8_t *>(p);
        for (size_t row = 0; row < s; row += 16) {
                size_t n = s - row < 16 ? s - row : 16;

                fprintf(f, "%04zx  ", row);
                for (size_t i = 0; i < 16; i++) {
                        if (i < n)
                                fprintf(f, "%02x ", b[row + i]);
                        else
                                fputs("   ", f);
                        // An extra space after the eighth byte splits the row in two halves.
                        if (i == 7)
                                fputc(' ', f);
                }

                fputc(' ', f);
                // The bytes are unsigned, which isprint() needs: a negative char would be outside
                // the range it accepts.
                for (size_t i = 0; i < 16; i++)
                        fputc(i >= n ? ' ' : isprint(b[row + i]) ? b[row + i] : '.', f);
                fputc('\n', f);
        }
}
