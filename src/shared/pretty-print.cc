// Pretty printing for the command-line tools: terminal hyperlinks, the cylon and progress bars,
// separators, configuration files with their drop-ins, and colour conversions for tinting.
#include "pretty-print.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <utility>

#include "alloc-util.h"
#include "conf-files.h"
#include "env-util.h"
#include "escape.h"
#include "fd-util.h"
#include "fileio.h"
#include "glyph-util.h"
#include "log.h"
#include "path-util.h"
#include "string-util.h"
#include "strv.h"
#include "terminal-util.h"
#include "utf8.h"

static_assert(CYLON_BUFFER_EXTRA ==
              2 * (sizeof(ANSI_RED) - 1) + (sizeof(ANSI_HIGHLIGHT_RED) - 1) + 2 * (sizeof(ANSI_NORMAL) - 1));

namespace {

int cached_urlify_enabled = -1;
int cached_tint_background = -1;
int cached_set_terminal_title = -1;

const char *color_grey_highlight(void) {
        return ansi_color(get_color_mode() == COLOR_16 ? ANSI_HIGHLIGHT_GREY_16 : ANSI_HIGHLIGHT_GREY_256);
}

bool has_control_chars(const char *s) {
        for (; *s; s++)
                if (static_cast<unsigned char>(*s) < ' ' || *s == 0x7f)
                        return true;
        return false;
}

// What a URL path may carry as it is: the unreserved and sub-delimiting characters, ':', '@' and '/'.
bool url_path_char_ok(unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               strchr("-._~!$&'()*+,;=:@/", c);
}

bool shall_enable(const char *variable, const char *what, int *cache) {
        if (*cache >= 0)
                return *cache;
        int r = getenv_bool(variable);
        if (r == -ENXIO)
                return (*cache = true);
        if (r < 0) {
                // Not cached: the variable may be fixed before the next call.
                log_debug_errno(r, "Failed to parse $%s, leaving %s enabled: %m", variable, what);
                return true;
        }
        return (*cache = r);
}

} // namespace

bool urlify_enabled(void) {
        if (cached_urlify_enabled < 0) {
                int r = getenv_bool("VEXMORA_URLIFY");
                cached_urlify_enabled = r >= 0 ? r : get_color_mode() != COLOR_OFF;
        }
        return cached_urlify_enabled;
}

int terminal_urlify(const char *url, const char *text, char **ret) {
        assert_se(url);
        assert_se(ret);

        char *n;
        if (has_control_chars(url)) {
                // ESC or BEL would end the link early and reach the terminal as commands of their own.
                n = isempty(text) ? escape_non_printable(url) : strdup(text);
                if (!n)
                        return -ENOMEM;
                *ret = n;
                return 0;
        }

        const char *shown = isempty(text) ? url : text;
        if (urlify_enabled()) {
                // An OSC 8 hyperlink: terminals that lack them show the text alone.
                if (asprintf(&n, "\x1B]8;;%s\x1B\\%s\x1B]8;;\x1B\\", url, shown) < 0)
                        return -ENOMEM;
        } else if (!(n = strdup(shown)))
                return -ENOMEM;
        *ret = n;
        return 0;
}

int file_url_from_path(const char *path, char **ret) {
        assert_se(path);
        assert_se(ret);

        OwnedStr absolute;
        if (int r = path_make_absolute_cwd(path, absolute.put()); r < 0)
                return r;

        struct utsname u;
        if (uname(&u) < 0)
                return -errno;

        // Every byte of the path takes at most three characters, "%XX".
        size_t n_node = strlen(u.nodename);
        OwnedStr url{static_cast<char *>(malloc(STRLEN("file://") + n_node + 3 * strlen(absolute.get()) + 1))};
        if (!url)
                return -ENOMEM;
        char *q = stpcpy(stpcpy(url.get(), "file://"), u.nodename);
        for (const char *p = absolute.get(); *p; p++) {
                unsigned char c = static_cast<unsigned char>(*p);
                if (url_path_char_ok(c))
                        *q++ = static_cast<char>(c);
                else
                        q += sprintf(q, "%%%02X", c);
        }
        *q = 0;
        *ret = TAKE_PTR(url);
        return 0;
}

int terminal_urlify_path(const char *path, const char *text, char **ret) {
        assert_se(ret);

        if (isempty(path))
                return -EINVAL;

        const char *shown = isempty(text) ? path : text;
        // A path shown as itself must not bring its control characters to the terminal.
        OwnedStr escaped;
        if (isempty(text) && has_control_chars(path)) {
                escaped.reset(escape_non_printable(path));
                if (!escaped)
                        return -ENOMEM;
                shown = escaped.get();
        }
        if (!urlify_enabled()) {
                char *n = strdup(shown);
                if (!n)
                        return -ENOMEM;
                *ret = n;
                return 0;
        }

        OwnedStr url;
        if (int r = file_url_from_path(path, url.put()); r < 0)
                return r;
        return terminal_urlify(url.get(), shown, ret);
}

int terminal_urlify_man(const char *page, const char *section, char **ret) {
        assert_se(page);
        assert_se(section);

        char *u, *t;
        if (asprintf(&u, "man:%s(%s)", page, section) < 0)
                return -ENOMEM;
        OwnedStr url{u};
        if (asprintf(&t, "%s(%s) man page", page, section) < 0)
                return -ENOMEM;
        OwnedStr text{t};
        return terminal_urlify(url.get(), text.get(), ret);
}

void draw_cylon(char buffer[], size_t buflen, unsigned width, unsigned pos) {
        assert_se(buffer);
        assert_se(buflen >= CYLON_BUFFER_EXTRA + width + 1);
        assert_se(pos <= width + 1);

        bool colors = log_get_show_color();
        auto seq = [colors](const char *s) { return colors ? s : ""; };
        char *p = buffer;

        if (pos > 1) {
                for (unsigned i = 0; i < pos - 2; i++)
                        *p++ = ' ';
                p = stpcpy(p, seq(ANSI_RED));
                *p++ = '*';
        }
        if (pos >= 1 && pos <= width) {
                p = stpcpy(p, seq(ANSI_HIGHLIGHT_RED));
                *p++ = '*';
        }
        p = stpcpy(p, seq(ANSI_NORMAL));
        if (pos < width) {
                p = stpcpy(p, seq(ANSI_RED));
                *p++ = '*';
                for (unsigned i = pos + 1; i < width; i++)
                        *p++ = ' ';
                p = stpcpy(p, seq(ANSI_NORMAL));
        }
        *p = 0;
}

void draw_progress_bar_unbuffered(const char *prefix, double percentage) {
        fputc('\r', stderr);
        if (prefix) {
                fputs(prefix, stderr);
                fputc(' ', stderr);
        }

        if (!terminal_is_dumb()) {
                // Clamped first: a negative or NaN percentage has no unsigned value.
                double report = isnan(percentage) ? 0 : percentage < 0 ? 0 : percentage > 100 ? 100 : percentage;
                fprintf(stderr, "\033]9;4;1;%u\033\\", static_cast<unsigned>(ceil(report)));

                size_t cols = columns(), prefix_width = utf8_console_width(prefix);
                size_t length = prefix_width != SIZE_MAX && cols > prefix_width + 7 ? cols - prefix_width - 7 : 0;
                if (length > 5 && percentage >= 0 && percentage <= 100) {
                        size_t p = static_cast<size_t>(static_cast<double>(length) * percentage / 100.0);
                        bool gradient = get_color_mode() == COLOR_24BIT;
                        bool separated = false;

                        fputs(ansi_color(ANSI_HIGHLIGHT_GREEN), stderr);
                        for (size_t i = 0; i < length; i++) {
                                if (i <= p) {
                                        if (gradient) {
                                                double s = i == 0 ? 0 : static_cast<double>(i) / p * 100;
                                                uint8_t r, g, b;
                                                hsv_to_rgb(145, s, s * 2 / 3 + 33, &r, &g, &b);
                                                fprintf(stderr, "\033[38;2;%u;%u;%um", r, g, b);
                                        }
                                        fputs(special_glyph(SPECIAL_GLYPH_HORIZONTAL_HEAVY), stderr);
                                } else if (!separated && i + 1 < length) {
                                        fputs(ansi_color(ANSI_NORMAL), stderr);
                                        fputc(' ', stderr);
                                        fputs(ansi_grey(), stderr);
                                        separated = true;
                                } else
                                        fputs(special_glyph(SPECIAL_GLYPH_HORIZONTAL_DOTTED), stderr);
                        }
                        fputs(ansi_color(ANSI_NORMAL), stderr);
                        fputc(' ', stderr);
                }
        }

        fprintf(stderr, "%s%3.0f%%%s", ansi_color(ANSI_HIGHLIGHT), percentage, ansi_color(ANSI_NORMAL));
        if (!terminal_is_dumb())
                fputs("\033[K", stderr);
        fputc('\r', stderr);
}

void clear_progress_bar_unbuffered(const char *prefix) {
        fputc('\r', stderr);
        if (terminal_is_dumb()) {
                size_t n;
                if (prefix) {
                        n = utf8_console_width(prefix);
                        n = (n == SIZE_MAX ? strlen(prefix) : n) + 5;
                } else
                        n = columns() > 0 ? columns() - 1 : 0;
                for (size_t i = 0; i < n; i++)
                        fputc(' ', stderr);
        } else
                fputs("\033]9;4;0;;\033\\\033[K", stderr);
        fputc('\r', stderr);
}

namespace {

// Runs draw with standard error fully buffered, so that the terminal gets the line in one write.
template <class F>
void with_buffered_stderr(F draw) {
        constexpr size_t size = 1024 * 1024;
        void *buffer = malloc(size);
        if (!buffer || setvbuf(stderr, static_cast<char *>(buffer), _IOFBF, size) != 0) {
                free(buffer);
                draw();
                return;
        }
        draw();
        (void) fflush(stderr);
        (void) setvbuf(stderr, nullptr, _IONBF, 0);
        free(buffer);
}

} // namespace

void draw_progress_bar(const char *prefix, double percentage) {
        with_buffered_stderr([&] { draw_progress_bar_unbuffered(prefix, percentage); });
}

int draw_progress_barf(double percentage, const char *prefixf, ...) {
        va_list ap;
        va_start(ap, prefixf);
        char *p;
        int r = vasprintf(&p, prefixf, ap);
        va_end(ap);
        if (r < 0)
                return -ENOMEM;
        OwnedStr prefix{p};
        draw_progress_bar(prefix.get(), percentage);
        return 0;
}

void clear_progress_bar(const char *prefix) {
        with_buffered_stderr([&] { clear_progress_bar_unbuffered(prefix); });
}

void print_separator(void) {
        if (!underline_enabled()) {
                fputs("\n\n", stdout);
                return;
        }

        flockfile(stdout);
        fputs_unlocked("\033[0;4;38:5:245m", stdout);
        for (unsigned i = columns(); i > 0; i--)
                fputc_unlocked(' ', stdout);
        fputs_unlocked("\033[0m\n\n", stdout);
        funlockfile(stdout);
}

namespace {

int cat_file(const char *path, bool newline, CatFlags flags) {
        OwnedFile f{fopen(path, "re")};
        if (!f)
                return -errno;

        OwnedStr urlified;
        if (int r = terminal_urlify_path(path, nullptr, urlified.put()); r < 0)
                return r;
        printf("%s%s# %s%s\n", newline ? "\n" : "", ansi_color(ANSI_HIGHLIGHT_BLUE), urlified.get(),
               ansi_color(ANSI_NORMAL));
        (void) fflush(stdout);

        OwnedStr pending_section, last_section;
        for (;;) {
                OwnedStr line;
                int r = read_line_full(f.get(), LONG_LINE_MAX, ReadLineFlags(0), line.put());
                if (r < 0)
                        return log_error_errno(r, "Failed to read \"%s\": %m", path);
                if (r == 0)
                        return 0;

                const char *l = line.get() + strspn(line.get(), WHITESPACE);
                const char *line_color = nullptr;
                OwnedStr highlighted;
                if (IN_SET(*l, '#', ';', '\0')) {
                        if (FLAGS_SET(flags, CAT_BRIEF))
                                continue;
                        line_color = color_grey_highlight();
                } else if (FLAGS_SET(flags, CAT_SECTION_AWARE) && *l == '[') {
                        if (FLAGS_SET(flags, CAT_BRIEF)) {
                                // Printed only once a line of the section shows up.
                                pending_section = std::move(line);
                                continue;
                        }
                        line_color = ansi_color(ANSI_HIGHLIGHT_CYAN);
                } else {
                        if (FLAGS_SET(flags, CAT_BRIEF) && pending_section) {
                                if (!last_section || !streq(pending_section.get(), last_section.get())) {
                                        printf("%s%s%s\n", ansi_color(ANSI_HIGHLIGHT_CYAN), pending_section.get(),
                                               ansi_color(ANSI_NORMAL));
                                        last_section = std::move(pending_section);
                                } else
                                        pending_section.reset();
                        }

                        const char *eq = FLAGS_SET(flags, CAT_SECTION_AWARE) ? strchr(line.get(), '=') : nullptr;
                        if (eq) {
                                char *h;
                                if (asprintf(&h, "%s%.*s=%s%s", ansi_color(ANSI_HIGHLIGHT_GREEN),
                                             static_cast<int>(eq - line.get()), line.get(), ansi_color(ANSI_NORMAL),
                                             eq + 1) < 0)
                                        return log_oom();
                                highlighted.reset(h);
                        }
                }

                printf("%s%s%s\n", strempty(line_color), highlighted ? highlighted.get() : line.get(),
                       line_color ? ansi_color(ANSI_NORMAL) : "");
        }
}

} // namespace

int cat_files(const char *file, char **dropins, CatFlags flags) {
        if (file) {
                if (int r = cat_file(file, false, flags); r < 0)
                        return log_warning_errno(r, "Failed to cat %s: %m", file);
        }

        bool newline = file;
        for (const char *dropin : strv_range(dropins)) {
                if (int r = cat_file(dropin, newline, flags); r < 0)
                        return log_warning_errno(r, "Failed to cat %s: %m", dropin);
                newline = true;
        }
        return 0;
}

int conf_files_cat(const char *root, const char *name, CatFlags flags) {
        assert_se(name);

        // The environment generator's configuration: a main file without ".d" in its name.
        if (streq(name, "environment.d"))
                name = "environment";

        OwnedStr n{strdup(name)};
        if (!n)
                return log_oom();
        delete_trailing_chars(n.get(), "/");

        static const char *const prefixes[] = {"/etc/", "/run/", "/usr/local/lib/", "/usr/lib/"};
        static const char *const run_only[] = {"/run/"};
        bool collection = endswith(n.get(), ".d");
        const char *suffix = ".conf";
        const char *const *search = prefixes;
        size_t n_search = ELEMENTSOF(prefixes);
        if (path_equal(n.get(), "hevo/hwdb.d"))
                suffix = ".hwdb";
        else if (path_equal(n.get(), "hevo/rules.d"))
                suffix = ".rules";
        else if (path_equal(n.get(), "kernel/install.d"))
                suffix = ".install";
        else if (path_equal(n.get(), "vexmora/ntp-units.d"))
                suffix = ".list";
        else if (path_equal(n.get(), "vexmora/relabel-extra.d")) {
                suffix = ".relabel";
                search = run_only;
                n_search = ELEMENTSOF(run_only);
        } else if (path_equal(n.get(), "vexmora/system-preset") || path_equal(n.get(), "vexmora/user-preset")) {
                suffix = ".preset";
                collection = true;
        }

        OwnedStrv dirs;
        for (size_t i = 0; i < n_search; i++)
                if (int r = strv_extendf(inout(dirs), "%s%s%s", search[i], n.get(), collection ? "" : ".d"); r < 0)
                        return log_error_errno(r, "Failed to build directory list: %m");

        if (log_get_max_level() >= LOG_DEBUG) {
                log_debug("Looking for configuration in:");
                if (!collection)
                        for (size_t i = 0; i < n_search; i++)
                                log_debug("   %s%s%s", strempty(root), search[i], n.get());
                for (const char *d : strv_range(dirs.get()))
                        log_debug("   %s%s/*%s", strempty(root), d, suffix);
        }

        OwnedStr main_file;
        if (!collection) {
                for (size_t i = 0; i < n_search; i++) {
                        OwnedStr p{strjoin(strempty(root), search[i], n.get())};
                        if (!p)
                                return log_oom();
                        if (access(p.get(), F_OK) >= 0) {
                                main_file = std::move(p);
                                break;
                        }
                }
                if (!main_file)
                        printf("%s# Main configuration file %s not found%s\n", ansi_color(ANSI_HIGHLIGHT_MAGENTA), name,
                               ansi_color(ANSI_NORMAL));
        }

        OwnedStrv files;
        if (int r = conf_files_list_strv(files.put(), suffix, root, ConfFilesFlags(0), dirs.get()); r < 0)
                return log_error_errno(r, "Failed to query file list: %m");

        return cat_files(main_file.get(), files.get(), flags | (collection ? CAT_SECTION_AWARE : CatFlags(0)));
}

void rgb_to_hsv(double red, double green, double blue, double *ret_h, double *ret_s, double *ret_v) {
        assert_se(red >= 0 && red <= 1);
        assert_se(green >= 0 && green <= 1);
        assert_se(blue >= 0 && blue <= 1);

        double max = fmax(red, fmax(green, blue)), min = fmin(red, fmin(green, blue));
        double delta = max - min, h = NAN, s = 0;
        if (max > 0) {
                s = delta / max * 100;
                if (delta > 0) {
                        if (red >= max)
                                h = fmod((green - blue) / delta, 6) * 60;
                        else if (green >= max)
                                h = ((blue - red) / delta + 2) * 60;
                        else
                                h = ((red - green) / delta + 4) * 60;
                        h = fmod(h, 360);
                }
        }

        if (ret_h)
                *ret_h = h;
        if (ret_s)
                *ret_s = s;
        if (ret_v)
                *ret_v = max * 100;
}

void hsv_to_rgb(double h, double s, double v, uint8_t *ret_r, uint8_t *ret_g, uint8_t *ret_b) {
        assert_se(s >= 0 && s <= 100);
        assert_se(v >= 0 && v <= 100);
        assert_se(ret_r);
        assert_se(ret_g);
        assert_se(ret_b);

        // Wrapped into 0..360, NaN as red: a negative or NaN hue would give components outside 0..255.
        h = isfinite(h) ? fmod(h, 360) : 0;
        if (h < 0)
                h += 360;
        if (h >= 360)
                h = 0;

        double c = (v / 100) * (s / 100), x = c * (1 - fabs(fmod(h / 60, 2) - 1)), m = v / 100 - c;
        double r, g, b;
        if (h < 60)
                r = c, g = x, b = 0;
        else if (h < 120)
                r = x, g = c, b = 0;
        else if (h < 180)
                r = 0, g = c, b = x;
        else if (h < 240)
                r = 0, g = x, b = c;
        else if (h < 300)
                r = x, g = 0, b = c;
        else
                r = c, g = 0, b = x;

        *ret_r = static_cast<uint8_t>((m + r) * 255);
        *ret_g = static_cast<uint8_t>((m + g) * 255);
        *ret_b = static_cast<uint8_t>((m + b) * 255);
}

int terminal_tint_color(double hue, char **ret) {
        assert_se(ret);

        double red, green, blue;
        if (int r = get_default_background_color(&red, &green, &blue); r < 0)
                return log_debug_errno(r, "Unable to get terminal background color: %m");

        double value;
        rgb_to_hsv(red, green, blue, nullptr, nullptr, &value);

        // A light background gets a pale tint, a dark one a saturated tint that is not too dark.
        uint8_t r, g, b;
        hsv_to_rgb(hue, value > 50 ? 25 : 75, fmax(value, 20), &r, &g, &b);

        char *n;
        if (asprintf(&n, "48;2;%u;%u;%u", r, g, b) < 0)
                return -ENOMEM;
        *ret = n;
        return 0;
}

bool shall_tint_background(void) {
        return shall_enable("VEXMORA_TINT_BACKGROUND", "background tinting", &cached_tint_background);
}

bool shall_set_terminal_title(void) {
        return shall_enable("VEXMORA_ADJUST_TERMINAL_TITLE", "terminal title setting", &cached_set_terminal_title);
}
