// Pretty printing for the command-line tools: terminal hyperlinks, the cylon and progress bars,
// separators, configuration files with their drop-ins, and colour conversions for tinting.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "macro.h"

// How cat_files() and conf_files_cat() present a file; other bits are ignored.
typedef enum CatFlags : unsigned {
        CAT_SECTION_AWARE = 1 << 1, // "[" lines are section headers, the keys of key=value lines stand out
        CAT_BRIEF = 1 << 2,         // no comments, no empty lines, no headers of sections left empty
} CatFlags;

// The room draw_cylon() needs beyond the stars and the NUL: two red, one bright red and two normal
// sequences.
#define CYLON_BUFFER_EXTRA 31

#ifdef __cplusplus
FLAGS_OPERATORS(CatFlags)

extern "C" {
#endif

// Whether hyperlinks may be written: $VEXMORA_URLIFY when it is a boolean, else whenever colors are
// on. Decided once.
bool urlify_enabled(void);
// text (or url, for a NULL or empty text) as a hyperlink to url when hyperlinks are enabled, else as
// plain text, in a new string. A url with control characters is never written into the link: the
// text is shown alone then, with the url's control characters escaped when it is the text. Returns 0
// or -ENOMEM.
int terminal_urlify(const char *url, const char *text, char **ret);
// "file://", this host's node name and the absolute form of path, its bytes outside the ones a URL
// path may carry percent-encoded. Returns 0, -ENOMEM, or the error of uname() or of finding the
// working directory.
int file_url_from_path(const char *path, char **ret);
// text (or path) linked to the file. Returns 0, -EINVAL for an empty path, -ENOMEM, or the errors of
// file_url_from_path().
int terminal_urlify_path(const char *path, const char *text, char **ret);
// "page(section) man page", linked to the manual page. Returns 0 or -ENOMEM.
int terminal_urlify_man(const char *page, const char *section, char **ret);

// Writes into buffer (at least CYLON_BUFFER_EXTRA + width + 1 bytes) a row of width stars with the
// bright one at pos (1-based; 0 and width + 1 lie just outside the row).
void draw_cylon(char buffer[], size_t buflen, unsigned width, unsigned pos);

// A progress line on standard error: prefix, a bar on terminals wide enough, the percentage.
void draw_progress_bar_unbuffered(const char *prefix, double percentage);
// The same, written to the terminal at once.
void draw_progress_bar(const char *prefix, double percentage);
// draw_progress_bar() with a formatted prefix. Returns 0 or -ENOMEM.
int draw_progress_barf(double percentage, const char *prefixf, ...) _printf_(2, 3);
// Removes the progress line again.
void clear_progress_bar_unbuffered(const char *prefix);
void clear_progress_bar(const char *prefix);

// An underlined line across the terminal between sections of output, or an empty line.
void print_separator(void);

// Prints file (may be NULL), then each of dropins, each under a header naming it. Returns 0, or the
// first error of opening or reading a file, which is logged.
int cat_files(const char *file, char **dropins, CatFlags flags);
// Prints the configuration name (as "vexmora/sleep.conf" or "hevo/rules.d") with its drop-ins, as found
// below root (NULL: "/"). A missing main file is said in the output. Returns 0, -ENOMEM, or the first
// error of printing.
int conf_files_cat(const char *root, const char *name, CatFlags flags);

// An SGR background parameter ("48;2;R;G;B") of the hue (degrees, any value) that suits the
// terminal's current background. Returns 0, -ENOMEM, or the error of asking the terminal.
int terminal_tint_color(double hue, char **ret);
// Whether pseudo-terminal sessions may tint the background, and set the window title:
// $VEXMORA_TINT_BACKGROUND and $VEXMORA_ADJUST_TERMINAL_TITLE, on when unset or unparsable.
bool shall_tint_background(void);
bool shall_set_terminal_title(void);

// Components in 0..1 to hue (degrees, NaN for greys), saturation and value (both 0..100); each output
// may be NULL.
void rgb_to_hsv(double red, double green, double blue, double *ret_h, double *ret_s, double *ret_v);
// Hue (degrees, any value; NaN counts as 0), saturation and value (0..100) to 8-bit components.
void hsv_to_rgb(double h, double s, double v, uint8_t *ret_r, uint8_t *ret_g, uint8_t *ret_b);

#ifdef __cplusplus
}
#endif
