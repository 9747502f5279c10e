// The short output family of log entries: the timestamp, host, identifier and process columns, the
// multi-line message layout and the catalog block.
#include "logs-show.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>
#include <time.h>

#include "alloc-util.h"
#include "ellipsize.h"
#include "escape.h"
#include "format-util.h"
#include "glyph-util.h"
#include "hostname-util.h"
#include "locale-util.h"
#include "log.h"
#include "journal-reader.h"
#include "logs-show-internal.h"
#include "parse-util.h"
#include "pretty-print.h"
#include "string-util.h"
#include "terminal-util.h"
#include "time-format.h"
#include "utf8.h"

namespace {

// Realtime values at or above this are not valid; so are monotonic ones.
constexpr usec_t TIMESTAMP_LIMIT = UINT64_C(1) << 55;

// Zero counts as unset here, unlike for a monotonic time, where 0 is simply the moment the clock
// started. USEC_INFINITY fails both tests.
bool realtime_valid(usec_t t) {
        return t > 0 && t < TIMESTAMP_LIMIT;
}

bool monotonic_valid(usec_t t) {
        return t < TIMESTAMP_LIMIT;
}

// Decides whether a column may appear in the line. A missing field gives false, so callers can
// pass a null value and move on to their next choice. OUTPUT_SHOW_ALL admits long and unprintable
// values too.
bool shown(const char *value, size_t len, OutputFlags flags) {
        if (!value)
                return false;
        if (flags & OUTPUT_SHOW_ALL)
                return true;
        return len < PRINT_CHAR_THRESHOLD && utf8_is_printable(value, len);
}

// The entry's fields as output_short() reads them.
struct ShortFields {
        // Each string owns its copy and is null when the entry lacks the field; the matching
        // length leaves out the terminator. The field table in output_short() holds pointers to
        // these members, so the struct must stay in place while fields are collected.
        OwnedStr pid, comm, message, priority, transport, hostname, syslog_pid, syslog_identifier, config_file, unit,
                user_unit, documentation, realtime, monotonic;
        size_t pid_len = 0, comm_len = 0, message_len = 0, priority_len = 0, transport_len = 0, hostname_len = 0,
               syslog_pid_len = 0, syslog_identifier_len = 0, config_file_len = 0, unit_len = 0, user_unit_len = 0,
               documentation_len = 0, realtime_len = 0, monotonic_len = 0;
};

// "XXX…" placeholders keep the column's width when a time cannot be broken down.
const char *placeholder(OutputMode mode) {
        // The widths match the real formats: 15 characters by default, 22 with microseconds, 25
        // for ISO and 32 for ISO with microseconds. A change to format_calendar() needs the same
        // change here.
        switch (mode) {
        case OUTPUT_SHORT_ISO:
                return "XXXX-XX-XXTXX:XX:XX+XX:XX";
        case OUTPUT_SHORT_ISO_PRECISE:
                return "XXXX-XX-XXTXX:XX:XX.XXXXXX+XX:XX";
        case OUTPUT_SHORT_PRECISE:
                return "XXX XX XX:XX:XX.XXXXXX";
        default:
                return "XXX XX XX:XX:XX";
        }
}

// The calendar text of the strftime modes into buf; false when it cannot be made.
bool format_calendar(char *buf, size_t size, OutputMode mode, OutputFlags flags, usec_t x) {
        struct tm tm;
        if (int r = localtime_or_gmtime_usec(x, flags & OUTPUT_UTC, &tm); r < 0) {
                log_debug_errno(r, "Failed to convert timestamp to calendar time, generating fallback timestamp: %m");
                return false;
        }

        bool iso = IN_SET(mode, OUTPUT_SHORT_ISO, OUTPUT_SHORT_ISO_PRECISE);
        // strftime() returns 0 when the result does not fit, and the buffer contents are then
        // undefined. The caller writes the placeholder over them.
        size_t n = strftime(buf, size, iso ? "%Y-%m-%dT%H:%M:%S" : "%b %d %H:%M:%S", &tm);
        if (n == 0) {
                log_debug("Failed to format calendar time, generating fallback timestamp.");
                return false;
        }

        // The fraction goes between the seconds and the zone offset, so it must be appended before
        // the offset, and n must advance past it. A time of 1700000000123456 yields ".123456".
        if (IN_SET(mode, OUTPUT_SHORT_PRECISE, OUTPUT_SHORT_ISO_PRECISE))
                n += snprintf(buf + n, size - n, ".%06" PRIu64, x % USEC_PER_SEC);
        if (iso) {
                // The sign comes from the whole offset, so that -00:30 does not read as +00:30.
                long off = tm.tm_gmtoff;
                long a = off < 0 ? -off : off;
                // a is the offset in seconds without its sign: 19800 gives 19800 / 3600 = 5 and
                // 330 % 60 = 30, written as "+05:30".
                snprintf(buf + n, size - n, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
        }
        return true;
}

// Writes the realtime column; returns its width, or -EINVAL when the entry is to be skipped.
int output_timestamp_realtime(FILE *f, vx_journal *j, OutputMode mode, OutputFlags flags, const char *realtime) {
        usec_t x = 0;
        unsigned long long u;
        // The sender's own time wins when it parses and is in range; otherwise the journal's time
        // has to pass the same test. The -EINVAL makes output_short() drop the entry silently, and
        // nothing has been written by then.
        if (realtime && safe_atollu_full(realtime, 10, &u) >= 0 && realtime_valid(u))
                x = u;
        else if (int r = vx_journal_get_realtime_usec(j, &x); r < 0 || !realtime_valid(x))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "No valid realtime timestamp available, skipping showing journal entry.");

        char buf[64];
        switch (mode) {
        case OUTPUT_SHORT_FULL:
        case OUTPUT_WITH_UNIT:
                // These two styles have no placeholder, so a time that cannot be formatted skips
                // the entry, whereas the calendar styles below print their row of X characters and
                // go on.
                if (!format_timestamp_style(buf, sizeof buf, x, flags & OUTPUT_UTC ? TIMESTAMP_UTC : TIMESTAMP_PRETTY))
                        return log_debug_errno(
                                SYNTHETIC_ERRNO(EINVAL),
                                "Failed to format timestamp (%" PRIu64 "), skipping showing journal entry.", x);
                break;
        case OUTPUT_SHORT_UNIX:
                // The seconds are padded to ten characters to keep the column aligned:
                // 1700000000123456 becomes "1700000000.123456", 17 characters wide.
                snprintf(buf, sizeof buf, "%10" PRIu64 ".%06" PRIu64, x / USEC_PER_SEC, x % USEC_PER_SEC);
                break;
        default:
                if (!format_calendar(buf, sizeof buf, mode, flags, x))
                        snprintf(buf, sizeof buf, "%s", placeholder(mode));
        }

        fputs(buf, f);
        // The width is needed by output_short(), which adds up the columns to indent the later
        // lines of a message.
        return static_cast<int>(strlen(buf));
}

// Writes the monotonic column ("short-monotonic", "short-delta"); returns its width, or -EINVAL when
// the entry is to be skipped. *ret_ts and *ret_boot_id get what the next entry compares with.
int output_timestamp_monotonic(FILE *f, vx_journal *j, OutputMode mode, const char *realtime,
                               const DualTimestamp *previous_ts, const vx_id128_t *previous_boot_id,
                               DualTimestamp *ret_ts, vx_id128_t *ret_boot_id) {
        // USEC_INFINITY stands for "not known" in all three times, and the case selection below
        // depends on it. That is why a failed call puts the value back explicitly instead of
        // relying on what the call left behind.
        usec_t source_realtime = USEC_INFINITY, entry_realtime = USEC_INFINITY, entry_monotonic = USEC_INFINITY;
        vx_id128_t boot_id = VX_ID128_NULL;
        unsigned long long u;
        if (realtime && safe_atollu_full(realtime, 10, &u) >= 0 && realtime_valid(u))
                source_realtime = u;
        if (vx_journal_get_realtime_usec(j, &entry_realtime) < 0)
                entry_realtime = USEC_INFINITY;
        if (vx_journal_get_monotonic_usec(j, &entry_monotonic, &boot_id) < 0) {
                entry_monotonic = USEC_INFINITY;
                boot_id = VX_ID128_NULL;
        }

        DualTimestamp ts;
        // Without the entry's realtime there is nothing to relate the two clocks with, so the
        // monotonic time is taken as it is. It may itself be unknown, which the range check
        // further down catches.
        if (entry_realtime == USEC_INFINITY)
                ts = {source_realtime, entry_monotonic};
        else if (entry_monotonic == USEC_INFINITY)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "No valid monotonic timestamp available, skipping showing journal entry.");
        else if (source_realtime == USEC_INFINITY)
                ts = {entry_realtime, entry_monotonic};
        else {
                // The entry's two times were taken together, so the distance between received and
                // source realtime also applies to the monotonic clock. If the entry arrived at
                // realtime 1000 s and monotonic 100 s, and the source time is 999 s, the monotonic
                // time shown is 99 s. When the mapping has no result, the entry's own value is
                // kept.
                usec_t m = map_clock_usec_raw(entry_monotonic, entry_realtime, source_realtime);
                ts = {source_realtime, m == USEC_INFINITY ? entry_monotonic : m};
        }

        // This must come before the first write: a skipped entry would otherwise leave an
        // unfinished column on the line.
        if (!monotonic_valid(ts.monotonic))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "No valid monotonic timestamp available, skipping showing journal entry.");

        // fprintf() returns the number of characters written, and n gathers these as the column
        // grows.
        int n = fprintf(f, "[%5" PRIu64 ".%06" PRIu64, ts.monotonic / USEC_PER_SEC, ts.monotonic % USEC_PER_SEC);

        if (mode == OUTPUT_SHORT_DELTA) {
                usec_t delta;
                const char *marker;
                // Monotonic times compare only within one boot. Across boots the difference of the
                // realtime clocks is used and marked with "*", since those clocks may have been
                // set in between.
                if (monotonic_valid(previous_ts->monotonic) && vx_id128_equal(boot_id, *previous_boot_id)) {
                        // An entry can be older than the one before it. The times are unsigned, so
                        // the difference is held at 0 instead of wrapping to a huge number.
                        delta = ts.monotonic > previous_ts->monotonic ? ts.monotonic - previous_ts->monotonic : 0;
                        marker = " ";
                } else if (realtime_valid(ts.realtime) && realtime_valid(previous_ts->realtime)) {
                        delta = ts.realtime > previous_ts->realtime ? ts.realtime - previous_ts->realtime : 0;
                        marker = "*";
                } else {
                        // Sixteen blanks stand for the missing delta, exactly the width of the
                        // text written otherwise: a space, "<", 5 digits, a dot, 6 digits, the
                        // marker and ">".
                        n += fprintf(f, "%16s", "");
                        marker = nullptr;
                        delta = 0;
                }
                if (marker)
                        n += fprintf(f, " <%5" PRIu64 ".%06" PRIu64 "%s>", delta / USEC_PER_SEC, delta % USEC_PER_SEC,
                                     marker);
        }

        fputs("]", f);
        *ret_ts = ts;
        *ret_boot_id = boot_id;
        // The extra 1 is the closing bracket. The two results were set just above, so on the
        // -EINVAL paths the caller's values stay as they were.
        return n + 1;
}

// The documentation link of the entry: its DOCUMENTATION field, else the catalog text's
// "Documentation:" line. Returns 0 with *ret set or NULL, or -ENOMEM.
int find_documentation_url(vx_journal *j, const ShortFields &fields, OutputFlags flags, char **ret) {
        // The field must pass the same display test as other columns and also be a valid
        // documentation URL; otherwise the search goes on in the catalog text.
        if (shown(fields.documentation.get(), fields.documentation_len, flags) &&
            documentation_url_is_valid(fields.documentation.get())) {
                // A copy, because the caller frees the result while fields keeps its own string.
                char *u = strdup(fields.documentation.get());
                if (!u)
                        return log_oom();
                *ret = u;
                return 0;
        }

        *ret = nullptr;
        OwnedStr text;
        if (int r = vx_journal_get_catalog(j, text.put()); r < 0) {
                // Having no catalog text is the normal case and is not logged. Other failures are
                // logged but do not stop the entry, since the link is an extra.
                if (r != -ENOENT)
                        log_error_errno(r, "Failed to find catalog entry: %m");
                return 0;
        }

        const char *p = text.get();
        // p stands at the start of a line on each pass, so the word is not matched in the middle
        // of a sentence. The search ends with no link when no line break is left.
        for (;;) {
                if (startswith(p, "Documentation:"))
                        break;
                p = strchr(p, '\n');
                if (!p)
                        return 0;
                p++;
        }
        p += strlen("Documentation:");
        // Blanks after the colon are skipped and the URL ends at the next white space, so
        // "Documentation: man:foo(1)" followed by a line break yields "man:foo(1)".
        p += strspn(p, " \t");
        OwnedStr u{strndup(p, strcspn(p, " \t\r\n"))};
        if (!u) {
                log_oom();
                return 0;
        }
        if (documentation_url_is_valid(u.get()))
                *ret = TAKE_PTR(u);
        return 0;
}

// Links a message prefix that names the entry's configuration file; leaves everything alone on failure.
void urlify_config_file(ShortFields &fields, size_t highlight[2]) {
        const char *c = fields.config_file.get(), *m = fields.message.get();
        size_t cl = fields.config_file_len;
        // The message must begin with the path, and the path must end there: at the end of the
        // text, a colon or a space. This accepts "/etc/foo.conf:3: bad" but leaves
        // "/etc/foo.conf.d/x" alone when the field names "/etc/foo.conf".
        if (!c || !m || !startswith(m, c) || !IN_SET(m[cl], '\0', ':', ' '))
                return;
        // A highlight that begins inside the path cannot be moved by a fixed distance, because the
        // path ends up in the middle of the link's escape codes. The highlight matters more, so
        // the link is given up.
        if (highlight[0] != 0 && highlight[0] <= cl)
                return;

        OwnedStr link;
        if (terminal_urlify_path(c, nullptr, link.put()) < 0)
                return;
        size_t ll = strlen(link.get());
        // Room for the link, the message after the path and the terminator, which the second
        // memcpy() copies along through its + 1.
        char *n = static_cast<char *>(malloc(ll + fields.message_len - cl + 1));
        if (!n)
                return;
        memcpy(n, link.get(), ll);
        memcpy(n + ll, m + cl, fields.message_len - cl + 1);
        // Everything behind the path moves by the same distance, so the highlight moves too. A
        // path of 10 bytes with a link of 40 shifts {15, 20} to {45, 50}.
        size_t grow = ll - cl;
        fields.message.reset(n);
        fields.message_len += grow;
        highlight[0] += grow;
        highlight[1] += grow;
}

// A copy of s with control characters other than line breaks and tabs C-escaped; NULL when out of memory.
char *escape_control_characters(const char *s) {
        size_t n = strlen(s);
        // Worst case: each byte turns into an escape of four characters, plus one byte for the
        // terminator. The loop does no bounds checks and relies on this size.
        char *e = malloc_array<char>(n * 4 + 1);
        if (!e)
                return nullptr;
        char *t = e;
        for (const char *p = s; *p; p++) {
                unsigned char c = static_cast<unsigned char>(*p);
                // The unsigned value matters, as bytes of multi-byte UTF-8 characters would be
                // negative as plain char and count as below 0x20. Carriage returns are escaped
                // too, which keeps text from overwriting the start of its line.
                if ((c < 0x20 && !IN_SET(c, '\n', '\t')) || c == 0x7f)
                        t += cescape_char(*p, t);
                else
                        *t++ = *p;
        }
        *t = 0;
        return e;
}

} // namespace

// Feeds every item of the current entry to parse_fieldv(). Returns 0 both at the end of the data
// and after an early stop, so callers must look at the targets to learn what was found. The data
// position is left where the reading stopped; a caller that enumerates afterwards has to restart
// it.
int logs_show_collect_fields(vx_journal *j, const ParseFieldVec *fields, size_t n_fields, bool stop_when_found) {
        vx_journal_restart_data(j);
        for (;;) {
                const void *data;
                size_t length;
                int r = vx_journal_enumerate_data(j, &data, &length);
                // Logged for debugging only, yet still returned: output_short() and
                // output_verbose() turn these two codes into a skipped entry.
                if (r == -EBADMSG || r == -EADDRNOTAVAIL)
                        return log_debug_errno(r, "Skipping message we can't read: %m");
                if (r < 0)
                        return log_error_errno(r, "Failed to get journal fields: %m");
                if (r == 0)
                        return 0;
                if ((r = parse_fieldv(data, length, fields, n_fields)) < 0)
                        return r;
                // Targets count as found once they are not null, so a caller has to pass them
                // empty. With stop_when_found unset the whole entry is read, and a later item of
                // the same name replaces an earlier one.
                if (stop_when_found) {
                        bool all = true;
                        for (size_t i = 0; i < n_fields; i++)
                                all = all && *fields[i].target;
                        if (all)
                                return 0;
                }
        }
}

int parse_fieldv(const void *data, size_t length, const ParseFieldVec *fields, size_t n_fields) {
        assert_se(data);
        assert_se(fields || n_fields == 0);

        for (size_t i = 0; i < n_fields; i++) {
                const ParseFieldVec *f = &fields[i];
                // The prefix in the table includes the "=", so "_PID=" does not match a longer
                // name that begins the same way.
                if (length < f->field_len || memcmp(data, f->field, f->field_len) != 0)
                        continue;

                size_t l = length - f->field_len;
                // The item has no terminator of its own, so the copy adds one. The length is kept
                // as well, since a value may contain NUL bytes.
                char *v = static_cast<char *>(memdup_suffix0(static_cast<const char *>(data) + f->field_len, l));
                if (!v)
                        return log_oom();
                // The last item with a given name wins. This requires that a target is either null
                // or a heap pointer from an earlier match.
                free(*f->target);
                *f->target = v;
                if (f->target_len)
                        *f->target_len = l;
                break;
        }
        return 0;
}

// Writes a message whose first line continues text already on the line, so just the later lines
// are indented by prefix. Returns true when something was shortened or left out. Without
// OUTPUT_FULL_WIDTH or OUTPUT_SHOW_ALL, lines must fit n_columns, and the number of lines and
// characters is limited as well.
bool print_multiline(FILE *f, unsigned prefix, unsigned n_columns, OutputFlags flags, int priority, bool audit,
                     const char *message, size_t message_len, const size_t highlight[2]) {
        const char *color_on = "", *color_off = "", *highlight_on = "";
        if (flags & OUTPUT_COLOR) {
                get_log_colors(priority, &color_on, &color_off, &highlight_on);
                // Audit messages get a colour of their own whatever their priority; the highlight
                // colour of the priority is kept.
                if (audit) {
                        color_on = ANSI_BLUE;
                        color_off = ANSI_NORMAL;
                }
        }

        // The caller has already written the columns in front, so the line still needs its end.
        if (message_len == 0) {
                fputs("\n", f);
                return false;
        }

        bool ellipsized = false;
        const char *end = nullptr;
        unsigned line = 0;
        // The step past end skips the line break. A message that ends in one gives no extra empty
        // line, as pos then equals the end of the message; an empty line in the middle is printed.
        for (const char *pos = message; pos < message + message_len; pos = end + 1, line++) {
                size_t rest = static_cast<size_t>(message + message_len - pos);
                end = static_cast<const char *>(memchr(pos, '\n', rest)) ?: message + message_len;
                size_t len = static_cast<size_t>(end - pos);
                size_t offset = static_cast<size_t>(pos - message);
                // Marks the last line that may be shown under the limits. line counts from 0,
                // hence the + 1.
                bool tail_line = line + 1 == PRINT_LINE_THRESHOLD ||
                                 static_cast<size_t>(end - message) + 1 >= PRINT_CHAR_THRESHOLD;
                unsigned indent = line > 0 ? prefix : 0;

                // With prefix 20 and 80 columns, a line of 58 bytes still fits, as 20 + 58 + 1 =
                // 79; one of 59 does not.
                if ((flags & (OUTPUT_FULL_WIDTH | OUTPUT_SHOW_ALL)) || (prefix + len + 1 < n_columns && !tail_line)) {
                        // The highlight counts from the start of the message, so a later line's part of it
                        // is taken relative to that line.
                        if (highlight && highlight[0] >= offset && highlight[0] - offset < len) {
                                size_t start = highlight[0] - offset;
                                size_t hl_end = highlight[1] > offset ? highlight[1] - offset : 0;
                                // A highlight that runs past the line break is cut at the end of
                                // this line, and the lines after it stay in the normal colour.
                                if (hl_end > len)
                                        hl_end = len;
                                if (hl_end < start)
                                        hl_end = start;
                                fprintf(f, "%*s%s%.*s%s%.*s", static_cast<int>(indent), "", color_on,
                                        static_cast<int>(start), pos, highlight_on, static_cast<int>(hl_end - start),
                                        pos + start);
                                if (hl_end < len)
                                        fprintf(f, "%s%.*s", color_on, static_cast<int>(len - hl_end), pos + hl_end);
                                fprintf(f, "%s\n", color_off);
                        } else
                                fprintf(f, "%*s%s%.*s%s\n", static_cast<int>(indent), "", color_on,
                                        static_cast<int>(len), pos, color_off);
                        // Goes on before the tail check below, so with full width or show-all a
                        // message is printed to its end however many lines it has.
                        continue;
                }

                ellipsized = true;
                // Three columns are the least that can hold "..."; with less room the dots are
                // written alone, without the indentation.
                if (prefix < n_columns && n_columns - prefix >= 3) {
                        size_t room = n_columns - prefix;
                        // Reached just for a tail line: any other line gets here by being too
                        // wide, and then room is at most len + 1. The text itself fits, and the
                        // dots say that more follows.
                        if (room > len + 3)
                                fprintf(f, "%*s%s%.*s...%s\n", static_cast<int>(indent), "", color_on,
                                        static_cast<int>(len), pos, color_off);
                        else {
                                // The percentage places the ellipsis: at the very end of a tail
                                // line, as text is missing there, and near the end of other lines
                                // so that a little of their ending stays visible. If memory runs
                                // out, the line is printed uncut.
                                OwnedStr e{ellipsize_mem(pos, len, room, tail_line ? 100 : 90)};
                                if (e)
                                        fprintf(f, "%*s%s%s%s\n", static_cast<int>(indent), "", color_on, e.get(),
                                                color_off);
                                else
                                        fprintf(f, "%*s%s%.*s%s\n", static_cast<int>(indent), "", color_on,
                                                static_cast<int>(len), pos, color_off);
                        }
                } else
                        fputs("...\n", f);

                if (tail_line)
                        break;
        }
        return ellipsized;
}

// Writes the catalog text of the entry as a block with a mark in front of each line. Failures are
// logged and not returned, because the entry itself has already been printed.
void print_catalog(FILE *f, vx_journal *j) {
        OwnedStr text;
        if (int r = vx_journal_get_catalog(j, text.put()); r < 0) {
                if (r != -ENOENT)
                        log_error_errno(r, "Failed to find catalog entry: %m");
                return;
        }

        // A plain ASCII mark, replaced by two shade characters if the locale can display them.
        char prefix[16] = "--";
        if (is_locale_utf8()) {
                const char *shade = special_glyph_full(SPECIAL_GLYPH_LIGHT_SHADE, false);
                snprintf(prefix, sizeof prefix, "%s%s", shade, shade);
        }

        // The colours follow the terminal's mode, not the flags of the entry, since this function
        // does not receive them.
        ColorMode cm = get_color_mode();
        const char *grey = cm == COLOR_OFF ? "" : cm == COLOR_16 ? ANSI_GREY_16 : ANSI_GREY_256;
        const char *normal = cm == COLOR_OFF ? "" : ANSI_NORMAL;
        const char *green = cm == COLOR_OFF ? "" : ANSI_GREEN;

        // The text carries the entry's own values: their control characters must not reach the terminal.
        OwnedStr escaped{escape_control_characters(text.get())};
        // Replaces each line break of the text: colour off, new line, the mark in grey, then green
        // for the next line. The escaping has to happen before this is inserted, or it would break
        // up these colour codes as well.
        OwnedStr nl{strjoin(normal, "\n", grey, prefix, normal, " ", green)};
        if (!escaped || !nl) {
                log_oom();
                return;
        }
        // Stripping first removes line breaks at both ends, which would otherwise show up as marks
        // with no text behind them.
        OwnedStr z{strreplace(strstrip(escaped.get()), "\n", nl.get())};
        if (!z) {
                log_oom();
                return;
        }

        fprintf(f, "%s%s %s%s%s%s\n", grey, prefix, normal, green, z.get(), normal);
}

// Works in a fixed order: collect the fields, settle whether the entry is shown, write the columns
// while counting their width in n, then the message and the catalog. Skipped entries return 0. A
// positive result means that the message was shortened.
int output_short(FILE *f, vx_journal *j, OutputMode mode, unsigned n_columns, OutputFlags flags,
                 Set * /*output_fields*/, const size_t highlight[2], DualTimestamp *previous_display_ts,
                 vx_id128_t *previous_boot_id) {
        ShortFields s;
        const ParseFieldVec fields[] = {
                PARSE_FIELD_VEC_ENTRY("_PID=", s.pid.put(), &s.pid_len),
                PARSE_FIELD_VEC_ENTRY("_COMM=", s.comm.put(), &s.comm_len),
                PARSE_FIELD_VEC_ENTRY("MESSAGE=", s.message.put(), &s.message_len),
                PARSE_FIELD_VEC_ENTRY("PRIORITY=", s.priority.put(), &s.priority_len),
                PARSE_FIELD_VEC_ENTRY("_TRANSPORT=", s.transport.put(), &s.transport_len),
                PARSE_FIELD_VEC_ENTRY("_HOSTNAME=", s.hostname.put(), &s.hostname_len),
                PARSE_FIELD_VEC_ENTRY("SYSLOG_PID=", s.syslog_pid.put(), &s.syslog_pid_len),
                PARSE_FIELD_VEC_ENTRY("SYSLOG_IDENTIFIER=", s.syslog_identifier.put(), &s.syslog_identifier_len),
                PARSE_FIELD_VEC_ENTRY("CONFIG_FILE=", s.config_file.put(), &s.config_file_len),
                PARSE_FIELD_VEC_ENTRY("_VEXMORA_UNIT=", s.unit.put(), &s.unit_len),
                PARSE_FIELD_VEC_ENTRY("_VEXMORA_USER_UNIT=", s.user_unit.put(), &s.user_unit_len),
                PARSE_FIELD_VEC_ENTRY("DOCUMENTATION=", s.documentation.put(), &s.documentation_len),
                PARSE_FIELD_VEC_ENTRY("_SOURCE_REALTIME_TIMESTAMP=", s.realtime.put(), &s.realtime_len),
                PARSE_FIELD_VEC_ENTRY("_SOURCE_MONOTONIC_TIMESTAMP=", s.monotonic.put(), &s.monotonic_len),
        };

        // Values are requested in full just when they may be printed in full; otherwise the reader
        // is spared loading large data.
        vx_journal_set_data_threshold(j, flags & (OUTPUT_SHOW_ALL | OUTPUT_FULL_WIDTH) ? 0 : PRINT_CHAR_THRESHOLD + 1);

        int r = logs_show_collect_fields(j, fields, ELEMENTSOF(fields), false);
        if (r < 0)
                return r == -EBADMSG || r == -EADDRNOTAVAIL ? 0 : r;

        // Skipping here, before any output, also leaves the previous timestamps untouched, so a
        // delta refers to the last entry actually shown.
        if (!s.message)
                return log_debug("Skipping message without MESSAGE= field."), 0;

        if (s.syslog_identifier && j->exclude_syslog_identifiers &&
            set_contains(j->exclude_syslog_identifiers, s.syslog_identifier.get()))
                return 0;

        // A private copy, as the steps below move the offsets while they edit the message and the
        // caller's array is const. {0, 0} stands for no highlight.
        size_t hl[2] = {highlight ? highlight[0] : 0, highlight ? highlight[1] : 0};
        if (!(flags & OUTPUT_SHOW_ALL)) {
                // Takes tabs and terminal codes out of the message and keeps the length and the
                // highlight in step with it. It must precede the printability test, which would
                // otherwise reject a coloured message as a blob.
                if (!strip_tab_ansi(inout(s.message), &s.message_len, hl))
                        return log_oom();
        }
        if (flags & OUTPUT_TRUNCATE_NEWLINE)
                truncate_nl_full(s.message.get(), &s.message_len);

        int priority = 6;
        // Just a single digit from 0 to 7 is accepted; anything else leaves the level at 6.
        if (s.priority_len == 1 && s.priority.get()[0] >= '0' && s.priority.get()[0] <= '7')
                priority = s.priority.get()[0] - '0';
        bool audit = s.transport && streq(s.transport.get(), "audit");

        DualTimestamp display_ts = {};
        vx_id128_t boot_id = VX_ID128_NULL;
        if (IN_SET(mode, OUTPUT_SHORT_MONOTONIC, OUTPUT_SHORT_DELTA))
                r = output_timestamp_monotonic(f, j, mode, s.realtime.get(), previous_display_ts, previous_boot_id,
                                               &display_ts, &boot_id);
        else
                r = output_timestamp_realtime(f, j, mode, flags, s.realtime.get());
        // The timestamp functions report -EINVAL for an entry without a usable time, and they do
        // so before writing, so the entry can be dropped without a trace.
        if (r == -EINVAL)
                return 0;
        if (r < 0)
                return r;
        size_t n = static_cast<size_t>(r);

        if (!(flags & OUTPUT_NO_HOSTNAME) && s.hostname && shown(s.hostname.get(), s.hostname_len, flags)) {
                fprintf(f, " %s", s.hostname.get());
                n += s.hostname_len + 1;
        }

        // The name column takes the first choice that can be shown: the units in with-unit mode,
        // then the syslog identifier, then the command name, then "unknown". Something is written
        // in every case, which keeps the layout of the line.
        if (mode == OUTPUT_WITH_UNIT &&
            (shown(s.unit.get(), s.unit_len, flags) || shown(s.user_unit.get(), s.user_unit_len, flags))) {
                if (s.unit) {
                        fprintf(f, " %s", s.unit.get());
                        n += s.unit_len + 1;
                }
                if (s.user_unit) {
                        // Both units appear as "unit/user unit"; the separator is one character
                        // either way, so the width grows by the same amount.
                        fprintf(f, "%s%s", s.unit ? "/" : " ", s.user_unit.get());
                        n += s.user_unit_len + 1;
                }
        } else if (shown(s.syslog_identifier.get(), s.syslog_identifier_len, flags)) {
                fprintf(f, " %s", s.syslog_identifier.get());
                n += s.syslog_identifier_len + 1;
        } else if (shown(s.comm.get(), s.comm_len, flags)) {
                fprintf(f, " %s", s.comm.get());
                n += s.comm_len + 1;
        } else {
                fputs(" unknown", f);
                n += strlen(" unknown");
        }

        // The journal's _PID is preferred to the number the sender gave. The 2 added to the width
        // stands for the brackets.
        if (shown(s.pid.get(), s.pid_len, flags)) {
                fprintf(f, "[%s]", s.pid.get());
                n += s.pid_len + 2;
        } else if (shown(s.syslog_pid.get(), s.syslog_pid_len, flags)) {
                fprintf(f, "[%s]", s.syslog_pid.get());
                n += s.syslog_pid_len + 2;
        }
        fputs(": ", f);

        if (urlify_enabled()) {
                OwnedStr url;
                if (int k = find_documentation_url(j, s, flags, url.put()); k < 0)
                        return k;
                if (url) {
                        OwnedStr link;
                        if (terminal_urlify(url.get(), special_glyph_full(SPECIAL_GLYPH_EXTERNAL_LINK, false),
                                            link.put()) >= 0)
                                fprintf(f, "%s ", link.get());
                }
        }

        // Judged on the stripped message and before the configuration path is linked, because the
        // escape codes of the link would make the text unprintable.
        if (!(flags & OUTPUT_SHOW_ALL) && !utf8_is_printable(s.message.get(), s.message_len)) {
                char bytes[FORMAT_BYTES_MAX];
                fprintf(f, "[%s blob data]\n",
                        format_bytes_full(bytes, sizeof bytes, s.message_len,
                                          FORMAT_BYTES_BINARY | FORMAT_BYTES_TENTHS | FORMAT_BYTES_SUFFIX_B));
                r = 0;
        } else {
                if (s.config_file)
                        urlify_config_file(s, hl);
                // n + 2 counts the ": " written above. With a 15-character time, " host", " sshd"
                // and "[42]", n is 15 + 5 + 5 + 4 = 29, so later lines are indented by 31.
                r = print_multiline(f, static_cast<unsigned>(n + 2), n_columns, flags, priority, audit, s.message.get(),
                                    s.message_len, hl);
        }

        if (flags & OUTPUT_CATALOG)
                print_catalog(f, j);

        // Stored at the very end, since the delta above needed the values of the entry before this
        // one.
        if (IN_SET(mode, OUTPUT_SHORT_MONOTONIC, OUTPUT_SHORT_DELTA)) {
                *previous_display_ts = display_ts;
                *previous_boot_id = boot_id;
        }
        return r;
}
