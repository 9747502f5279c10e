// Terminals: single keys, questions and menus on standard input and output, and erasing what was typed.
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "alloc-util.h"
#include "ellipsize.h"
#include "fileio.h"
#include "io-util.h"
#include "log.h"
#include "strv.h"
#include "terminal-util.h"

namespace {

const char *prompt_highlight(void) {
        return get_color_mode() == COLOR_OFF ? "" : ANSI_HIGHLIGHT;
}

const char *prompt_normal(void) {
        return get_color_mode() == COLOR_OFF ? "" : ANSI_NORMAL;
}

// Waits up to t for input on fd (USEC_INFINITY, or no descriptor: no wait). Returns 0 or -ETIMEDOUT.
int wait_for_key(int fd, usec_t t) {
        if (t == USEC_INFINITY || fd < 0)
                return 0;
        return fd_wait_for_event(fd, POLLIN, t) > 0 ? 0 : -ETIMEDOUT;
}

} // namespace

int read_one_char(FILE *f, char *ret, usec_t t, bool *need_newline) {
        assert_se(f);
        assert_se(ret);

        int fd = fileno(f);
        struct termios old;
        if (fd >= 0 && tcgetattr(fd, &old) >= 0) {
                // Keys arrive one by one without Enter; they are still echoed.
                struct termios single = old;
                single.c_lflag &= ~ICANON;
                single.c_cc[VMIN] = 1;
                single.c_cc[VTIME] = 0;
                if (tcsetattr(fd, TCSADRAIN, &single) >= 0) {
                        int r = wait_for_key(fd, t);
                        char c = 0;
                        if (r >= 0)
                                r = safe_fgetc(f, &c);
                        (void) tcsetattr(fd, TCSADRAIN, &old);
                        if (r < 0)
                                return r;
                        if (r == 0)
                                return -EIO;
                        if (need_newline)
                                *need_newline = c != '\n';
                        *ret = c;
                        return 0;
                }
        }

        if (int r = wait_for_key(fd, t); r < 0)
                return r;

        OwnedStr line;
        int r = read_line_full(f, 16, static_cast<ReadLineFlags>(0), line.put());
        if (r < 0)
                return r;
        if (r == 0)
                return -EIO;
        if (strlen(line.get()) != 1)
                return -EBADMSG;

        if (need_newline)
                *need_newline = false; // Enter was pressed already
        *ret = line.get()[0];
        return 0;
}

bool any_key_to_proceed(void) {
        puts("-- Press any key to proceed --");

        char key = 0;
        bool need_newline = false;
        (void) read_one_char(stdin, &key, USEC_INFINITY, &need_newline);
        if (need_newline)
                putchar('\n');

        return key != 'q';
}

int ask_char(char *ret, const char *replies, const char *fmt, ...) {
        assert_se(ret);
        assert_se(replies);
        assert_se(fmt);

        for (;;) {
                // "\r": the prompt is written over itself when repeated.
                fputs(prompt_highlight(), stdout);
                fputs("\r", stdout);
                va_list ap;
                va_start(ap, fmt);
                vprintf(fmt, ap);
                va_end(ap);
                fputs(prompt_normal(), stdout);
                fflush(stdout);

                char c;
                bool need_newline = false;
                int r = read_one_char(stdin, &c, 2 * USEC_PER_SEC, &need_newline);
                if (r == -ETIMEDOUT)
                        continue; // shown again, in case other output scrolled it away
                if (r == -EBADMSG) {
                        puts("Bad input, please try again.");
                        continue;
                }
                if (r < 0) {
                        putchar('\n');
                        return r;
                }

                if (need_newline)
                        putchar('\n');
                // A NUL byte would match the end of replies.
                if (c != 0 && strchr(replies, c)) {
                        *ret = c;
                        return 0;
                }
                puts("Read unexpected character, please try again.");
        }
}

int ask_string(char **ret, const char *text, ...) {
        assert_se(ret);
        assert_se(text);

        fputs(prompt_highlight(), stdout);
        va_list ap;
        va_start(ap, text);
        vprintf(text, ap);
        va_end(ap);
        fputs(prompt_normal(), stdout);
        fflush(stdout);

        OwnedStr line;
        int r = read_line_full(stdin, 1024 * 1024, static_cast<ReadLineFlags>(0), line.put());
        if (r < 0)
                return r;
        if (r == 0)
                return -EIO;

        *ret = TAKE_PTR(line);
        return 0;
}

int show_menu(char **entries, unsigned n_columns, unsigned width, unsigned percentage) {
        assert_se(n_columns > 0);

        size_t n = strv_length(entries);
        size_t per_column = (n + n_columns - 1) / n_columns;

        // The first screen leaves room for a title above the menu.
        unsigned break_lines = lines();
        if (break_lines > 2)
                break_lines--;
        unsigned break_modulo = break_lines;
        if (break_modulo > 3)
                break_modulo -= 3;

        for (size_t i = 0; i < per_column; i++) {
                for (size_t j = 0; j < n_columns && j * per_column + i < n; j++) {
                        size_t k = j * per_column + i;
                        OwnedStr e{ellipsize_mem(entries[k], strlen(entries[k]), width, percentage)};
                        if (!e)
                                return log_oom();
                        printf("%4zu) %-*s", k + 1, static_cast<int>(width), e.get());
                }
                putchar('\n');

                if (i % break_lines == break_modulo && !any_key_to_proceed())
                        return 0;
        }

        return 0;
}

int backspace_chars(int ttyfd, size_t n) {
        if (ttyfd < 0 || n == 0)
                return 0;
        if (n > SIZE_MAX / 3)
                return log_oom();

        OwnedStr buf{static_cast<char *>(malloc(n * 3))};
        if (!buf)
                return log_oom();
        for (size_t i = 0; i < n; i++)
                memcpy(buf.get() + i * 3, "\b \b", 3);
        return loop_write(ttyfd, buf.get(), n * 3);
}
