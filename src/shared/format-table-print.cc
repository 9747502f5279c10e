// Tables: laying columns out within the width there is and printing the rows as text.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
// Cell lines are laid out in std::string: a table is printed by a command-line tool, for which running
// out of memory while formatting its own output ends the run either way, so aborting is acceptable.
#include <string>

#include "ellipsize.h"
#include "alloc-util.h"
#include "fileio.h"
#include "format-table-internal.h"
#include "glyph-util.h"
#include "log.h"
#include "memstream-util.h"
#include "pager.h"
#include "pretty-print.h"
#include "string-util.h"
#include "terminal-util.h"
#include "utf8.h"

namespace {

// utf8_console_width() with a shortcut for printable ASCII, the common case of table cells.
size_t console_width(const char *s) {
        size_t n = 0;
        for (; s[n]; n++)
                if (static_cast<unsigned char>(s[n]) < 0x20 || static_cast<unsigned char>(s[n]) >= 0x7f)
                        return utf8_console_width(s);
        return n;
}

// Columns of the widest line of text; SIZE_MAX when a line is not UTF-8.
size_t text_width(const char *text) {
        size_t widest = 0;
        for (const char *p = text;;) {
                const char *e = strchr(p, '\n');
                size_t w;
                if (!e)
                        w = console_width(p);
                else {
                        std::string line{p, static_cast<size_t>(e - p)};
                        w = console_width(line.c_str());
                }
                if (w == SIZE_MAX)
                        return SIZE_MAX;
                widest = std::max(widest, w);
                if (!e || e[1] == 0)
                        return widest;
                p = e + 1;
        }
}

// Columns of a line for padding: double-width characters count 2, bytes that don't decode count 1.
size_t line_width_tolerant(const char *s) {
        size_t w = 0;
        while (*s) {
                if (static_cast<unsigned char>(*s) < 0x80) {
                        w++;
                        s++;
                        continue;
                }
                int k = utf8_encoded_valid_unichar(s, SIZE_MAX);
                if (k <= 0) {
                        w++;
                        s++;
                        continue;
                }
                char32_t c;
                utf8_encoded_to_unichar(s, &c);
                w += unichar_iswide(c) ? 2 : 1;
                s += k;
        }
        return w;
}

size_t add_saturating(size_t a, size_t b) {
        return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

size_t share_of(size_t extra, uint64_t weight, uint64_t weight_sum, size_t columns_left) {
        if (weight_sum == 0)
                return extra / columns_left;
        return static_cast<size_t>(static_cast<unsigned __int128>(extra) * weight / weight_sum);
}

struct Layout {
        size_t display_columns;
        size_t *minimum_width, *maximum_width, *requested, *width;
        uint64_t *column_weight;
};

// Measures every shown cell into the layout. Returns 0, -EINVAL or -ENOMEM.
int table_measure(Table *t, Layout &l, bool first_pass, bool *have_soft) {
        size_t n = l.display_columns;
        for (size_t j = 0; j < n; j++) {
                l.minimum_width[j] = 1;
                l.maximum_width[j] = SIZE_MAX;
                l.column_weight[j] = 0;
                l.requested[j] = 0;
        }
        *have_soft = false;

        for (size_t row = t->header ? 0 : t->n_columns; row < t->n_cells; row += t->n_columns)
                for (size_t j = 0; j < n; j++) {
                        TableData *d = t->data[row + display_column(t, j)];
                        const char *text =
                                table_data_format(t, d, false, first_pass ? SIZE_MAX : l.width[j], have_soft);
                        if (!text)
                                return -ENOMEM;

                        OwnedStr shown;
                        bool dropped = false;
                        if (t->cell_height_max != SIZE_MAX) {
                                int r = string_truncate_lines(text, t->cell_height_max, shown.put());
                                if (r < 0)
                                        return r;
                                dropped = r > 0;
                                text = shown.get();
                        }

                        size_t w = text_width(text);
                        if (w == SIZE_MAX)
                                return -EINVAL;
                        if (d->maximum_width != SIZE_MAX)
                                w = std::min(w, d->maximum_width);
                        w = std::max(w, d->minimum_width);

                        if (dropped) {
                                // The last shown line needs room for the ellipsis after it.
                                OwnedStr last;
                                int r = string_extract_line(text, t->cell_height_max - 1, last.put());
                                if (r < 0)
                                        return r;
                                std::string s = last ? last.get() : text;
                                s += special_glyph(SPECIAL_GLYPH_ELLIPSIS);
                                size_t k = utf8_console_width(s.c_str());
                                if (k == SIZE_MAX)
                                        return -EINVAL;
                                w = std::max(w, k);
                        }

                        l.requested[j] = std::max(l.requested[j], w);
                        l.minimum_width[j] = std::max(l.minimum_width[j], d->minimum_width);
                        if (d->maximum_width != SIZE_MAX)
                                l.maximum_width[j] = std::min(l.maximum_width[j], d->maximum_width);
                        l.column_weight[j] += d->weight;
                }
        return 0;
}

// Fits the measured columns into the available width. Returns whether the content had to shrink.
bool table_fit(Table *t, Layout &l, bool first_pass, bool have_soft) {
        size_t n = l.display_columns;
        size_t table_minimum = n - 1, table_maximum = n - 1, table_requested = n - 1;
        uint64_t weight_sum = 0;
        for (size_t j = 0; j < n; j++) {
                table_minimum = add_saturating(table_minimum, l.minimum_width[j]);
                table_maximum =
                        l.maximum_width[j] == SIZE_MAX ? SIZE_MAX : add_saturating(table_maximum, l.maximum_width[j]);
                table_requested = add_saturating(table_requested, l.requested[j]);
                weight_sum += l.column_weight[j];
        }

        size_t available;
        if (t->width != 0 && t->width != SIZE_MAX)
                available = t->width;
        else if (t->width == 0)
                available = table_requested;
        else if (first_pass && have_soft)
                available = std::min<size_t>(table_requested, columns());
        else if (pager_have() || !isatty_safe(STDOUT_FILENO))
                available = table_requested;
        else
                available = std::min<size_t>(table_requested, columns());
        available = std::max(std::min(available, table_maximum), table_minimum);

        if (table_requested <= available) {
                size_t extra = available - table_requested;
                for (size_t j = 0; j < n; j++) {
                        size_t w =
                                add_saturating(l.requested[j], share_of(extra, l.column_weight[j], weight_sum, n - j));
                        if (l.maximum_width[j] != SIZE_MAX)
                                w = std::min(w, l.maximum_width[j]);
                        w = std::max(w, l.minimum_width[j]);
                        l.width[j] = w;
                        if (w > l.requested[j])
                                extra -= std::min(extra, w - l.requested[j]);
                        weight_sum -= l.column_weight[j];
                }
                return false;
        }

        size_t extra = available - table_minimum;
        for (size_t j = 0; j < n; j++)
                l.width[j] = SIZE_MAX;
        auto settle = [&](size_t j, size_t w) {
                l.width[j] = w;
                extra -= std::min(extra, w - std::min(w, l.minimum_width[j]));
                weight_sum -= l.column_weight[j];
        };
        // Columns whose whole text fits into their share are settled first, and the scan starts over
        // so that what they leave is shared again.
        for (bool settled = true; settled;) {
                settled = false;
                for (size_t j = 0; j < n && !settled; j++) {
                        if (l.width[j] != SIZE_MAX)
                                continue;
                        size_t w = add_saturating(l.minimum_width[j],
                                                  share_of(extra, l.column_weight[j], weight_sum, n - j));
                        if (l.requested[j] <= w) {
                                settle(j, l.requested[j]);
                                settled = true;
                        }
                }
        }
        for (size_t j = 0; j < n; j++) {
                if (l.width[j] != SIZE_MAX)
                        continue;
                size_t w = add_saturating(l.minimum_width[j], share_of(extra, l.column_weight[j], weight_sum, n - j));
                settle(j, std::min(l.requested[j], w));
        }
        return true;
}

// One line of one cell, cut or padded to its column. Returns 0, -EINVAL or -ENOMEM.
int table_cell_line(Table *t, TableData *d, size_t k, size_t width, bool last_column, bool *more, std::string &out) {
        const char *text = table_data_format(t, d, false, width, nullptr);
        if (!text)
                return -ENOMEM;

        OwnedStr extracted;
        int r = string_extract_line(text, k, extracted.put());
        if (r < 0)
                return r;
        bool cut = false;
        if (r > 0) {
                if (t->cell_height_max != SIZE_MAX && k + 1 >= t->cell_height_max)
                        cut = true;
                else
                        *more = true;
        }
        const char *line = extracted ? extracted.get() : text;

        size_t w = console_width(line);
        if (w == SIZE_MAX)
                return -EINVAL;

        OwnedStr shortened;
        bool fills = w >= width;
        if (w > width) {
                shortened.reset(ellipsize_mem(line, strlen(line), width, cut ? 100 : d->ellipsize_percent));
                if (!shortened)
                        return -ENOMEM;
                line = shortened.get();
        } else if (cut) {
                std::string s = line;
                s += special_glyph(SPECIAL_GLYPH_ELLIPSIS);
                shortened.reset(ellipsize_mem(s.c_str(), s.size(), width, 100));
                if (!shortened)
                        return -ENOMEM;
                line = shortened.get();
                fills = console_width(line) >= width;
        }

        OwnedStr linked;
        if (d->url) {
                if (terminal_urlify(d->url, line, linked.put()) < 0)
                        return -ENOMEM;
        }
        if (fills) {
                out += linked ? linked.get() : line;
                return 0;
        }

        size_t space = width - std::min(width, line_width_tolerant(line));
        size_t left = space * d->align_percent / 100, right = space - left;
        size_t start = out.size();
        out.append(left, ' ');
        out += linked ? linked.get() : line;
        out.append(right, ' ');

        // Plain lines of the last column end without blanks.
        if (last_column) {
                const char *color = table_data_color(d), *underline = table_data_underline(d);
                bool decorated = (get_color_mode() != COLOR_OFF && !isempty(color)) ||
                                 (underline_enabled() && !isempty(underline)) || (d->url && urlify_enabled());
                if (!decorated)
                        while (out.size() > start && out.back() == ' ')
                                out.pop_back();
        }
        return 0;
}

int table_print_row(Table *t, const Layout &l, size_t row, FILE *f) {
        bool colors = get_color_mode() != COLOR_OFF, underline = underline_enabled();
        bool more = true;
        for (size_t k = 0; more; k++) {
                more = false;
                std::string out;
                const char *gap_color = nullptr, *gap_underline = nullptr;
                for (size_t j = 0; j < l.display_columns; j++) {
                        TableData *d = t->data[row + display_column(t, j)];

                        bool reset = false;
                        if (colors && gap_color) {
                                out += gap_color;
                                reset = true;
                        }
                        if (underline && gap_underline) {
                                out += gap_underline;
                                reset = true;
                        }
                        if (j > 0)
                                out += ' ';
                        if (reset)
                                out += ANSI_NORMAL;

                        const char *color = colors ? table_data_color(d) : nullptr;
                        const char *ul = underline ? table_data_underline(d) : nullptr;
                        bool decorated = false;
                        if (!isempty(color)) {
                                out += color;
                                decorated = true;
                        }
                        if (!isempty(ul)) {
                                out += ul;
                                decorated = true;
                        }
                        if (int r = table_cell_line(t, d, k, l.width[j], j + 1 == l.display_columns, &more, out); r < 0)
                                return r;
                        if (decorated)
                                out += ANSI_NORMAL;

                        gap_color = d->rgap_color;
                        if (d->rgap_underline)
                                gap_underline = underline ? (colors ? ANSI_UNDERLINE_GREY : ANSI_UNDERLINE) : nullptr;
                        else if (d->type == TABLE_HEADER)
                                gap_underline = underline ? ANSI_UNDERLINE : nullptr;
                        else
                                gap_underline = nullptr;
                }
                out += '\n';
                fputs(out.c_str(), f);
        }
        return 0;
}

} // namespace

int table_print(Table *t, FILE *f) {
        assert_se(t);
        if (!f)
                f = stdout;

        assert_se(t->n_cells % t->n_columns == 0);
        Layout l = {};
        l.display_columns = t->display_map ? t->n_display_map : t->n_columns;
        assert_se(l.display_columns > 0);
        assert_se(l.display_columns <= 4 * 1024 * 1024 / sizeof(size_t));

        Owned<size_t, free> rows{table_row_order(t)};
        if (!rows)
                return -ENOMEM;
        size_t n = l.display_columns;
        Owned<size_t, free> work{static_cast<size_t *>(calloc(n * 4, sizeof(size_t)))};
        Owned<uint64_t, free> weights{static_cast<uint64_t *>(calloc(n, sizeof(uint64_t)))};
        if (!work || !weights)
                return -ENOMEM;
        l.minimum_width = work.get();
        l.maximum_width = work.get() + n;
        l.requested = work.get() + 2 * n;
        l.width = work.get() + 3 * n;
        l.column_weight = weights.get();

        // A wrapped list's text depends on its column's width: such tables are measured a second time
        // with the widths the first pass gave.
        for (bool first_pass = true;; first_pass = false) {
                bool have_soft = false;
                if (int r = table_measure(t, l, first_pass, &have_soft); r < 0)
                        return r;
                bool shrunk = table_fit(t, l, first_pass, have_soft);
                if (!shrunk || !have_soft || !first_pass)
                        break;
        }

        size_t n_rows = t->n_cells / t->n_columns;
        for (size_t i = 0; i < n_rows; i++) {
                size_t row = rows.get()[i];
                if (row == 0 && !t->header)
                        continue;
                if (int r = table_print_row(t, l, row, f); r < 0)
                        return r;
        }
        return fflush_and_check(f);
}

int table_format(Table *t, char **ret) {
        assert_se(t);
        assert_se(ret);

        MemStream m = {};
        MemStreamGuard done{&m};
        FILE *f = memstream_init(&m);
        if (!f)
                return -ENOMEM;
        if (int r = table_print(t, f); r < 0)
                return r;
        char *s;
        if (int r = memstream_finalize(&m, &s, nullptr); r < 0)
                return r;
        *ret = s;
        return 0;
}
