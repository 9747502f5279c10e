// The scanners of the forwarder: the escape keys in what the user types, and the sequences in what the
// program writes, where the background tint and the title prefix go in.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <malloc.h>

#include <algorithm>

#include <string_view>

#include "alloc-util.h"
#include "log.h"
#include "ptyfwd-internal.h"
#include "string-util.h"

bool pty_forward_escape_scan(PtyForward *f, const char *buffer, size_t n, usec_t now) {
        assert_se(f);
        assert_se(buffer || n == 0);

        for (size_t i = 0; i < n; i++) {
                if (buffer[i] != PTY_FORWARD_ESCAPE_CHAR) {
                        f->escape_counter = 0;
                        f->escape_timestamp = 0;
                        continue;
                }
                // The window counts from the first key of the run.
                if (f->escape_counter == 0 || now > usec_add(f->escape_timestamp, PTY_FORWARD_ESCAPE_WINDOW_USEC)) {
                        f->escape_timestamp = now;
                        f->escape_counter = 1;
                } else if (++f->escape_counter > 2)
                        return true;
        }
        return false;
}

char *pty_forward_strip_controls(const char *s, size_t n) {
        char *d = static_cast<char *>(malloc(n + 1));
        if (!d)
                return nullptr;
        size_t k = 0;
        for (size_t i = 0; i < n; i++) {
                unsigned char c = s[i];
                if (c < 0x20 || c == 0x7f)
                        continue;
                // U+0080..U+009F: a terminal may take them for the end of the sequence.
                if (c == 0xc2 && i + 1 < n && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
                        i++;
                        continue;
                }
                d[k++] = s[i];
        }
        d[k] = 0;
        return d;
}

namespace {

// Inserts s at offset of the out buffer. Returns its length, or -ENOMEM.
int insert_string(PtyForward *f, size_t offset, const char *s) {
        assert_se(f);
        assert_message_se(offset <= f->out_buffer_full, "offset <= f->out_buffer_full");

        size_t l = strlen(s);
        assert_message_se(l <= INT_MAX, "l <= INT_MAX");
        size_t need = std::max<size_t>(f->out_buffer_full + l, PTY_FORWARD_BUFFER_SIZE);
        if (need > f->out_buffer_size) {
                char *p = static_cast<char *>(realloc(f->out_buffer, need));
                if (!p)
                        return -ENOMEM;
                f->out_buffer = p;
                f->out_buffer_size = malloc_usable_size(p);
        }
        memmove(f->out_buffer + offset + l, f->out_buffer + offset, f->out_buffer_full - offset);
        memcpy(f->out_buffer + offset, s, l);
        f->out_buffer_full += l;
        return static_cast<int>(l);
}

int insert_background_color(PtyForward *f, size_t offset) {
        if (!f->background_color)
                return 0;
        OwnedStr s{strjoin("\033[", f->background_color, "m")};
        if (!s)
                return -ENOMEM;
        return insert_string(f, offset, s.get());
}

// Whether the parameters of an SGR sequence leave the background at its default: the empty parameter,
// 0, 00 and 49 reset it, 40..48 set one; the arguments of extended colours (38, 48, 58 followed by
// 5;N or 2;R;G;B) are skipped.
bool sgr_resets_background(std::string_view params) {
        static constexpr std::string_view resets[] = {"", "0", "00", "49"},
                                          sets[] = {"40", "41", "42", "43", "44", "45", "46", "47", "48"},
                                          extended[] = {"38", "48", "58"};
        auto in = [](std::string_view w, const auto &set) {
                for (std::string_view s : set)
                        if (w == s)
                                return true;
                return false;
        };

        bool reset = false;
        unsigned state = 0;
        for (;;) {
                size_t semicolon = params.find(';');
                std::string_view word = params.substr(0, semicolon);
                switch (state) {
                case 0:
                        if (in(word, resets))
                                reset = true;
                        else if (in(word, sets))
                                reset = false;
                        if (in(word, extended))
                                state = 1;
                        break;
                case 1:
                        state = word == "5" || word == "05" ? 2 : word == "2" || word == "02" ? 3 : 0;
                        break;
                case 2:
                        state = 0;
                        break;
                default: // the three components of a direct colour
                        state = state == 5 ? 0 : state + 1;
                        break;
                }
                if (semicolon == std::string_view::npos)
                        return reset;
                params.remove_prefix(semicolon + 1);
        }
}

// Appends c to *s unless that grew too long: false then, with *s dropped. -ENOMEM.
int append_sequence_char(char **s, char c) {
        size_t l = *s ? strlen(*s) : 0;
        if (l > PTY_FORWARD_SEQUENCE_MAX) {
                free(*s);
                *s = nullptr;
                return 0;
        }
        char *p = static_cast<char *>(realloc(*s, l + 2));
        if (!p)
                return -ENOMEM;
        p[l] = c;
        p[l + 1] = 0;
        *s = p;
        return 1;
}

void drop(char **s) {
        free(*s);
        *s = nullptr;
}

// After the terminator of a program's "0;" title: the same title with our prefix, both without
// control characters (the prefix lost them when it was set).
int insert_prefixed_title(PtyForward *f, size_t offset) {
        const char *title = f->osc_sequence + 2;
        OwnedStr stripped{pty_forward_strip_controls(title, strlen(title))};
        if (!stripped)
                return -ENOMEM;
        OwnedStr s{strjoin("\033]0;", f->title_prefix, stripped.get(), "\033\\")};
        if (!s)
                return -ENOMEM;
        return insert_string(f, offset, s.get());
}

bool wants_prefixed_title(const PtyForward *f) {
        return f->title_prefix && f->osc_sequence && startswith(f->osc_sequence, "0;");
}

// One byte at out_buffer[*i]; *i moves past what was inserted. Returns 0 or -ENOMEM.
int scan_one(PtyForward *f, size_t *i) {
        char c = f->out_buffer[*i];
        int r;

        switch (f->ansi_state) {
        case ANSI_STATE_NEWLINE:
        case ANSI_STATE_CARRIAGE_RETURN:
                // A new line starts painted: the program's own line breaks do not paint the rest.
                if ((r = insert_background_color(f, *i)) < 0)
                        return r;
                *i += r;
                f->ansi_state = ANSI_STATE_TEXT;
                return scan_one(f, i);

        case ANSI_STATE_TEXT:
                f->ansi_state = c == '\n'     ? ANSI_STATE_NEWLINE
                                : c == '\r'   ? ANSI_STATE_CARRIAGE_RETURN
                                : c == '\033' ? ANSI_STATE_ESCAPE
                                              : ANSI_STATE_TEXT;
                return 0;

        case ANSI_STATE_ESCAPE:
                if (f->osc_sequence) {
                        // An ESC ended a title: only with the "\" of the string terminator is it one,
                        // and the prefixed title goes behind that "\" rather than before it.
                        if (c == '\\') {
                                if ((r = insert_prefixed_title(f, *i + 1)) < 0)
                                        return r;
                                *i += r;
                                drop(&f->osc_sequence);
                                f->ansi_state = ANSI_STATE_TEXT;
                                return 0;
                        }
                        drop(&f->osc_sequence);
                }
                if (c == '[')
                        f->ansi_state = ANSI_STATE_CSI;
                else if (c == ']')
                        f->ansi_state = ANSI_STATE_OSC;
                else if (c == 'c') { // full reset
                        if ((r = insert_background_color(f, *i + 1)) < 0)
                                return r;
                        *i += r;
                        f->ansi_state = ANSI_STATE_TEXT;
                } else {
                        // Line breaks and another ESC count as they would in text.
                        f->ansi_state = ANSI_STATE_TEXT;
                        return scan_one(f, i);
                }
                return 0;

        case ANSI_STATE_CSI:
                if (c >= 0x20 && c <= 0x3f) {
                        if ((r = append_sequence_char(&f->csi_sequence, c)) < 0)
                                return r;
                        if (r == 0)
                                f->ansi_state = ANSI_STATE_TEXT;
                        return 0;
                }
                if (c == 'p' && streq_ptr(f->csi_sequence, "!")) { // soft reset
                        if ((r = insert_background_color(f, *i + 1)) < 0)
                                return r;
                        *i += r;
                } else if (c == 'm' && f->background_color && sgr_resets_background(f->csi_sequence ?: "")) {
                        // The same sequence sets our background again.
                        OwnedStr s{strjoin(";", f->background_color)};
                        if (!s)
                                return -ENOMEM;
                        if ((r = insert_string(f, *i, s.get())) < 0)
                                return r;
                        *i += r;
                }
                drop(&f->csi_sequence);
                f->ansi_state = ANSI_STATE_TEXT;
                return 0;

        case ANSI_STATE_OSC:
                if (static_cast<unsigned char>(c) >= 0x20) {
                        if ((r = append_sequence_char(&f->osc_sequence, c)) < 0)
                                return r;
                        if (r == 0)
                                f->ansi_state = ANSI_STATE_TEXT;
                        return 0;
                }
                if (c == '\033') {
                        // Kept for the "\" that should follow.
                        if (!wants_prefixed_title(f))
                                drop(&f->osc_sequence);
                        f->ansi_state = ANSI_STATE_ESCAPE;
                        return 0;
                }
                if (c == '\a' && wants_prefixed_title(f)) {
                        if ((r = insert_prefixed_title(f, *i + 1)) < 0)
                                return r;
                        *i += r;
                }
                drop(&f->osc_sequence);
                f->ansi_state = ANSI_STATE_TEXT;
                return 0;

        default:
                return 0;
        }
}

} // namespace

int pty_forward_ansi_scan(PtyForward *f, size_t offset) {
        assert_se(f);

        for (size_t i = offset; i < f->out_buffer_full; i++)
                if (scan_one(f, &i) < 0)
                        return log_error_errno(SYNTHETIC_ERRNO(ENOMEM), "Failed to scan for ANSI sequences: %m");
        return 0;
}
