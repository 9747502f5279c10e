// Fitting text into terminal columns: ellipsizing, stripping tabs and colour sequences, cutting lines.
#include "ellipsize.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "glyph-util.h"
#include "locale-util.h"
#include "log.h"
#include "memstream-util.h"
#include "owned.h"
#include "utf8.h"

namespace {

constexpr char ESC = '\x1b';

// Length of the terminal control sequence starting at s within len bytes, or 0 if none starts there.
size_t ansi_sequence_length(const char *s, size_t len) {
        if (len < 2 || s[0] != ESC)
                return 0;

        uint8_t c = static_cast<uint8_t>(s[1]);
        if (c != '[')
                return c >= 0x40 && c <= 0x5f ? 2 : 0;

        size_t i = 2;
        while (i < len && static_cast<uint8_t>(s[i]) >= 0x30 && static_cast<uint8_t>(s[i]) <= 0x3f)
                i++;
        while (i < len && static_cast<uint8_t>(s[i]) >= 0x20 && static_cast<uint8_t>(s[i]) <= 0x2f)
                i++;
        if (i < len && static_cast<uint8_t>(s[i]) >= 0x40 && static_cast<uint8_t>(s[i]) <= 0x7e)
                return i + 1;
        return 0;
}

bool string_has_ansi_sequence(const char *s, size_t len) {
        const char *end = s + len;
        for (const char *t = s; t < end; t++) {
                t = static_cast<const char *>(memchr(t, ESC, end - t));
                if (!t)
                        return false;
                if (ansi_sequence_length(t, end - t) > 0)
                        return true;
        }
        return false;
}

// The character at p, which must lie wholly within the bytes up to end: a lead byte promising more
// bytes than remain would make the decoder read past the caller's text.
int decode_bounded(const char *p, const char *end, char32_t *ret) {
        if (static_cast<size_t>(utf8_skip_data[static_cast<uint8_t>(*p)]) > static_cast<size_t>(end - p))
                return -EINVAL;
        return utf8_encoded_to_unichar(p, ret);
}

char *ascii_ellipsize_mem(const char *s, size_t old_length, size_t new_length, unsigned percent) {
        if (old_length <= new_length)
                return static_cast<char *>(memdup_suffix0(s, old_length));

        char *r = static_cast<char *>(malloc(new_length + 3));
        if (!r)
                return nullptr;

        bool utf8 = is_locale_utf8();
        if (new_length == 1) {
                if (utf8)
                        r[write_ellipsis(r, true)] = 0;
                else
                        memcpy(r, ".", 2);
                return r;
        }
        if (new_length == 2 && !utf8) {
                memcpy(r, "..", 3);
                return r;
        }

        size_t need_space = utf8 ? 1 : 3;
        assert_se(new_length >= need_space);
        size_t x = ((new_length - need_space) * percent + 50) / 100;
        assert_se(x <= new_length - need_space);

        size_t tail = new_length - need_space - x;
        memcpy(r, s, x);
        write_ellipsis(r + x, false);
        memcpy(r + x + 3, s + old_length - tail, tail);
        r[x + 3 + tail] = 0;
        return r;
}

} // namespace

size_t write_ellipsis(char *buf, bool force_utf8) {
        const char *g = special_glyph_full(SPECIAL_GLYPH_ELLIPSIS, force_utf8);
        assert_se(strlen(g) == 3);
        memcpy(buf, g, 3);
        return 3;
}

char *ellipsize_mem(const char *s, size_t old_length, size_t new_length, unsigned percent) {
        assert_se(s);
        assert_se(percent <= 100);

        if (new_length == SIZE_MAX)
                return static_cast<char *>(memdup_suffix0(s, old_length));
        if (new_length == 0)
                return strdup("");

        bool has_ansi = string_has_ansi_sequence(s, old_length);
        if (!has_ansi && ascii_is_valid_n(s, old_length))
                return ascii_ellipsize_mem(s, old_length, new_length, percent);

        const char *end = s + old_length;
        size_t x = (new_length - 1) * percent / 100;
        assert_se(x <= new_length - 1);

        // Head: whole characters within x columns; sequences are free.
        size_t k = 0;
        const char *i = s;
        while (i < end) {
                if (has_ansi) {
                        size_t l = ansi_sequence_length(i, end - i);
                        if (l > 0) {
                                i += l;
                                continue;
                        }
                }
                char32_t c;
                int len = decode_bounded(i, end, &c);
                if (len < 0)
                        return nullptr;
                size_t w = unichar_iswide(c) ? 2 : 1;
                if (k + w > x)
                        break;
                k += w;
                i += len;
        }
        if (i >= end)
                return static_cast<char *>(memdup_suffix0(s, old_length));

        // Tail: backwards from the end while head and tail stay below the width.
        const char *j = end, *ansi_start = nullptr;
        size_t ansi_len = 0, k2 = 0;
        bool ansi_done = !has_ansi;
        while (i < j && k + k2 < new_length) {
                if (!ansi_done && (!ansi_start || ansi_start + ansi_len > j)) {
                        ansi_start = nullptr;
                        if (j - s >= 3)
                                for (const char *t = j - 3;; t--) {
                                        size_t l = ansi_sequence_length(t, j - t);
                                        if (l > 0) {
                                                ansi_start = t;
                                                ansi_len = l;
                                                break;
                                        }
                                        if (t == s)
                                                break;
                                }
                        if (!ansi_start)
                                ansi_done = true;
                }
                if (!ansi_done && ansi_start + ansi_len == j) {
                        j = ansi_start;
                        ansi_start = nullptr;
                        continue;
                }

                const char *p = utf8_prev_char(j);
                char32_t c;
                if (decode_bounded(p, end, &c) < 0)
                        return nullptr;
                size_t w = unichar_iswide(c) ? 2 : 1;
                if (k + k2 + w > new_length)
                        break;
                k2 += w;
                j = p;
        }

        if (j <= i)
                return static_cast<char *>(memdup_suffix0(s, old_length));

        // Room for the one-column ellipsis.
        if (k + k2 == new_length) {
                if (j < end)
                        j += utf8_skip_data[static_cast<uint8_t>(*j)];
                else
                        i = utf8_prev_char(i);
        }

        size_t head = i - s, tail = end - j;
        char *r = static_cast<char *>(malloc(has_ansi ? old_length + 4 : head + tail + 4));
        if (!r)
                return nullptr;

        char *q = static_cast<char *>(mempcpy(r, s, head));
        q += write_ellipsis(q, true);
        if (has_ansi)
                for (const char *t = i; t < j;) {
                        size_t l = ansi_sequence_length(t, j - t);
                        if (l == 0) {
                                t++;
                                continue;
                        }
                        q = static_cast<char *>(mempcpy(q, t, l));
                        t += l;
                }
        q = static_cast<char *>(mempcpy(q, j, tail));
        *q = 0;
        return r;
}

namespace {

enum class StripState { OTHER, ESCAPE, CSI, OSC, OSC_CLOSING };

} // namespace

char *strip_tab_ansi(char **ibuf, size_t *isz, size_t highlight[2]) {
        assert_se(ibuf);
        assert_se(*ibuf);

        const char *const in = *ibuf;
        const size_t n = isz ? *isz : strlen(in);
        size_t shift[2] = {}, n_carriage_returns = 0, begin = 0;
        StripState state = StripState::OTHER;

        MemStream m{};
        MemStreamGuard m_guard{&m};
        FILE *f = memstream_init(&m);
        if (!f)
                return nullptr;

        // Offsets behind a change move with it.
        auto move_highlights = [&](size_t pos, size_t by) {
                if (!highlight)
                        return;
                for (size_t h = 0; h < 2; h++)
                        if (highlight[h] > pos)
                                shift[h] += by;
        };
        // An unfinished sequence: its introducer is written back and the rest read again as text.
        auto write_back = [&](char kind, size_t &pos) {
                fputc(ESC, f);
                fputc(kind, f);
                move_highlights(begin - 2, 2);
                state = StripState::OTHER;
                pos = begin;
        };

        // One pass over the input; it returns at the end of the text.
        auto strip = [&] {
                for (size_t pos = 0; pos <= n;) {
                        const bool eot = pos == n;
                        const char c = eot ? 0 : in[pos];

                        if (state != StripState::OTHER)
                                assert_se(n_carriage_returns == 0);

                        switch (state) {
                        case StripState::OTHER:
                                if (eot)
                                        return;
                                if (c == '\r') {
                                        n_carriage_returns++;
                                        break;
                                }
                                if (c == '\n')
                                        n_carriage_returns = 0;
                                for (; n_carriage_returns > 0; n_carriage_returns--)
                                        fputc('\r', f);
                                if (c == ESC)
                                        state = StripState::ESCAPE;
                                else if (c == '\t') {
                                        fputs("        ", f);
                                        move_highlights(pos, 7);
                                } else
                                        fputc(c, f);
                                break;

                        case StripState::ESCAPE:
                                if (eot) {
                                        fputc(ESC, f);
                                        move_highlights(pos - 1, 1);
                                        return;
                                }
                                if (c == '[' || c == ']') {
                                        state = c == '[' ? StripState::CSI : StripState::OSC;
                                        begin = pos + 1;
                                        break;
                                }
                                fputc(ESC, f);
                                fputc(c, f);
                                move_highlights(pos - 1, 1);
                                state = StripState::OTHER;
                                break;

                        case StripState::CSI:
                                if (eot || c == 0 || !strchr("01234567890;m", c)) {
                                        write_back('[', pos);
                                        continue;
                                }
                                if (c == 'm')
                                        state = StripState::OTHER;
                                break;

                        case StripState::OSC:
                                if (c == '\a' && !eot) {
                                        state = StripState::OTHER;
                                        break;
                                }
                                if (c == ESC) {
                                        state = StripState::OSC_CLOSING;
                                        break;
                                }
                                if (eot || static_cast<uint8_t>(c) < 0x20 || static_cast<uint8_t>(c) > 0x7e) {
                                        write_back(']', pos);
                                        continue;
                                }
                                break;

                        case StripState::OSC_CLOSING:
                                if (eot || c != '\\') {
                                        write_back(']', pos);
                                        continue;
                                }
                                state = StripState::OTHER;
                                break;
                        }
                        pos++;
                }
        };
        strip();

        char *obuf;
        size_t osz;
        if (memstream_finalize(&m, &obuf, &osz) < 0)
                return nullptr;

        free(*ibuf);
        *ibuf = obuf;
        if (isz)
                *isz = osz;
        if (highlight)
                for (size_t h = 0; h < 2; h++)
                        highlight[h] += shift[h];
        return obuf;
}

int string_truncate_lines(const char *s, size_t n_lines, char **ret) {
        assert_se(s);
        assert_se(ret);

        const char *p = s, *cut = s;
        bool truncated = false;
        for (size_t line = 0;; line++) {
                if (line >= n_lines) {
                        truncated = p[strspn(p, "\n")] != 0;
                        break;
                }
                size_t k = strcspn(p, "\n");
                if (k > 0)
                        cut = p + k;
                if (p[k] == 0)
                        break;
                assert_se(p[k] == '\n');
                p += k + 1;
        }

        char *r = strndup(s, cut - s);
        if (!r)
                return -ENOMEM;
        *ret = r;
        return truncated;
}
