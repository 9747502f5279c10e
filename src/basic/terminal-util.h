// Terminals: opening and controlling them, their identity and size, colors and capabilities, prompts, and
// pseudo-terminals.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stdio.h>
#include <sys/types.h>

#include "macro.h"
#include "time-util.h"

struct termios;

// Color sequences of log priorities and of the tools' output.
#define ANSI_NORMAL "\033[0m"
#define ANSI_HIGHLIGHT "\033[0;1;39m"
#define ANSI_HIGHLIGHT_RED "\033[0;1;31m"
#define ANSI_HIGHLIGHT_GREEN "\033[0;1;32m"
#define ANSI_RED "\033[0;31m"
#define ANSI_BLUE "\033[0;34m"
#define ANSI_GREEN "\033[0;32m"
#define ANSI_HIGHLIGHT_YELLOW_16 "\033[0;1;33m"
#define ANSI_HIGHLIGHT_YELLOW_256 "\033[0;1;38:5:185m"
#define ANSI_GREY_16 "\033[0;90m"
#define ANSI_GREY_256 "\033[0;38;5;245m"
#define ANSI_HIGHLIGHT_BLUE "\033[0;1;34m"
#define ANSI_HIGHLIGHT_CYAN "\033[0;1;36m"
#define ANSI_HIGHLIGHT_MAGENTA "\033[0;1;35m"
#define ANSI_HIGHLIGHT_GREY_16 "\033[0;1;90m"
#define ANSI_HIGHLIGHT_GREY_256 "\033[0;1;38:5:245m"
#define ANSI_UNDERLINE_ON "\033[0;4m"

typedef enum ColorMode {
        COLOR_OFF,   // no escape sequences at all
        COLOR_16,    // only the 16 basic colors
        COLOR_256,   // 256-color palette sequences
        COLOR_24BIT, // 24-bit color
        _COLOR_MODE_MAX,
        _COLOR_MODE_INVALID = -EINVAL,
} ColorMode;

// How acquire_terminal() takes a terminal: one mode, optionally with ACQUIRE_TERMINAL_PERMISSIVE.
typedef enum AcquireTerminalFlags : unsigned {
        ACQUIRE_TERMINAL_TRY = 0,        // only when it has no controlling process
        ACQUIRE_TERMINAL_FORCE = 1,      // even from another session
        ACQUIRE_TERMINAL_WAIT = 2,       // wait until it can be taken
        ACQUIRE_TERMINAL_PERMISSIVE = 4, // EPERM hands out the descriptor without taking the terminal
} AcquireTerminalFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(AcquireTerminalFlags)

extern "C" {
#endif

// isatty() that counts a hung-up terminal (EIO) as a terminal.
bool isatty_safe(int fd);
// Opens a terminal device, retrying while the kernel is still closing it. Returns the
// descriptor, -EIO when it keeps failing with EIO, -ENOTTY when it is no terminal, or -errno.
int open_terminal(const char *name, int mode);
// 1 for a pseudo-terminal, 0 for another terminal or no terminal, or -errno.
int terminal_is_pty_fd(int fd);
// Non-canonical input, one byte at a time, without echo.
void termios_disable_echo(struct termios *termios);
// Moves the cursor (1-based); never blocks. Returns 0, -EAGAIN when the write would block, or -errno.
int terminal_set_cursor_position(int fd, unsigned row, unsigned column);

// Opens the terminal and makes it our controlling terminal as flags say. Returns the descriptor,
// -EPERM when another session holds it (TRY, FORCE), -ETIMEDOUT when a WAIT runs out, -EIO for
// unexpected inotify events, or -errno.
int acquire_terminal(const char *name, AcquireTerminalFlags flags, usec_t timeout);
// Gives up our controlling terminal. Returns 0, or -errno (-ENXIO and the like without one).
int release_terminal(void);
int terminal_vhangup_fd(int fd);
int terminal_vhangup(const char *tty);

// Switches to virtual console vt (<= 0: the one kernel messages go to). Returns 0 or -errno.
int chvt(int vt);
// Deallocates a virtual console, or clears the screen and scroll-back of one that is in use and of
// any other terminal. Returns 0 or -errno.
int vt_disallocate(const char *tty_path);
// The kernel's default UTF-8 mode of virtual consoles: 1, 0, or the read or parse error.
int vt_default_utf8(void);
// Text mode, the default keyboard mode, VT_AUTO and mode 0620 owned by root, each step attempted.
// Returns 0, -ENOTTY for no terminal, or the first error.
int vt_restore(int fd);
// Allows a pending switch away from the console, then restores it if asked. Returns 0, -ENOTTY or
// -errno.
int vt_release(int fd, bool restore);

// Sane termios settings, exclusive mode off, the keyboard reset and optionally text mode. Returns 0 or
// the error of reading or writing the settings.
int terminal_reset_ioctl(int fd, bool switch_to_text);
// Writes the terminal-reset sequences unless $TERM is dumb. Returns >= 0 or -errno.
int terminal_reset_ansi_seq(int fd);
// The ioctl reset, and for terminals that are no pseudo-terminals the sequences too. Returns 0,
// -ENOTTY, or the first error.
int terminal_reset_defensive(int fd, bool switch_to_text);
// The same while holding the /dev/console lock.
int terminal_reset_defensive_locked(int fd, bool switch_to_text);
// Takes the lock that serializes terminal resets; waits for it. Returns the descriptor holding it, or
// -errno.
int lock_dev_console(void);
// Makes /dev/console (or /dev/null when it cannot be had) our standard input, output and error.
// Returns 0, or the error of rearranging the descriptors.
int make_console_stdio(void);

// The controlling terminal's device number from /proc/<pid>/stat (pid 0: the caller). Returns 0,
// -ENXIO when there is none, -EIO for a stat line that cannot be read, or -errno. d may be NULL.
int get_ctty_devnr(pid_t pid, dev_t *d);
// Its name below /dev ("pts/3", "tty1"), either output may be NULL. Returns 0, -ENXIO when there is
// none, -EINVAL for a device outside /dev, or -errno.
int get_ctty(pid_t pid, dev_t *ret_devnr, char **ret);
// The name of the terminal behind fd, without "/dev/". Returns 0, -ENAMETOOLONG, or -errno.
int getttyname_malloc(int fd, char **ret);
// As getttyname_malloc(), but /dev/tty is named by the controlling terminal it stands for.
int getttyname_harder(int fd, char **ret);
// The virtual console number 0..63 of "ttyN" (with or without "/dev/"); -EINVAL for other names.
int vtnr_from_tty(const char *tty);
bool tty_is_vc(const char *tty);
bool tty_is_console(const char *tty);
// The terminal /dev/console stands for ("tty2", "ttyS0", or a symlink's target). Returns 0,
// -ENOMEDIUM when /sys is read-only, or the error of resolving or reading.
int resolve_dev_console(char **ret);
// Whether tty is a virtual console, /dev/console resolved first.
bool tty_is_vc_resolve(const char *tty);
// "linux" for virtual consoles, "vt220" for everything else.
const char *default_term_for_tty(const char *tty);
// The device paths the kernel console writes to, at least "/dev/console". Returns 0, -ENOMEM or a read
// error.
int get_kernel_consoles(char ***ret);
// Whether both descriptors lead to the same terminal. Returns 0, -ENOTTY, -ENOLINK or -errno.
int terminal_verify_same(int input_fd, int output_fd);

// Whether standard output and error are both terminals; cached.
bool on_tty(void);
// Whether standard output and error both are /dev/null; cached.
bool on_dev_null(void);
// Forgets every cached answer: sizes, standard streams, color mode and underlining.
void reset_terminal_feature_caches(void);

// The terminal's width or height. Returns it, -EBADF, -ENODATA for a size of 0, or -errno.
int fd_columns(int fd);
int fd_lines(int fd);
// $COLUMNS. Returns it, -ENXIO when unset, or the parse error (-ERANGE outside 1..65535).
int getenv_columns(void);
// The width and height to lay output out for; cached, never 0.
unsigned columns(void);
unsigned lines(void);
// Forgets the cached width and height.
void columns_lines_cache_reset(void);
// Sets rows and columns (UINT_MAX: keep), clamped to 65535. Returns 0 or -errno.
int terminal_set_size_fd(int fd, const char *ident, unsigned rows, unsigned cols);
// The size the kernel command line sets for tty. Returns 1 with the values (UINT_MAX: not set), 0 when
// it sets none, -EMEDIUMTYPE for pseudo-terminals, -EINVAL for names that are not alphanumeric, or the
// errors of reading and parsing.
int proc_cmdline_tty_size(const char *tty, unsigned *ret_rows, unsigned *ret_cols);
// Asks the terminal for its size with cursor-position reports. Returns 0, -EOPNOTSUPP for a dumb
// terminal or no answer within 333 ms, -ENODATA for implausible reports, or -errno.
int terminal_get_size_by_dsr(int input_fd, int output_fd, unsigned *ret_rows, unsigned *ret_columns);
// Sets the size the terminal reports. Returns 1 when it changed, 0 when it was right, or -errno.
int terminal_fix_size(int input_fd, int output_fd);

const char *color_mode_to_string(ColorMode m) _const_;
// Takes a mode name or a boolean (false: off, true: 24bit); -EINVAL for anything else.
ColorMode color_mode_from_string(const char *s);
// How richly this process may color its output; decided once.
ColorMode get_color_mode(void);
// True when $TERM is unset or "dumb".
bool getenv_terminal_is_dumb(void);
// True when output goes to files or pipes, or the terminal is dumb.
bool terminal_is_dumb(void);
// Stores the sequences for a syslog priority in the non-NULL outputs; all "" when colors are
// off. Outputs for which the priority has nothing are left as they are.
void get_log_colors(int priority, const char **on, const char **off, const char **highlight);
// Whether underlining may be used; cached.
bool underline_enabled(void);
// Whether output on /dev/console may be colored.
bool dev_console_colors_enabled(void);
// The default background color of the terminal on stdin and stdout, components within 0..1. Returns 0,
// -EOPNOTSUPP when colors are off or there is no answer within 333 ms, or -errno.
int get_default_background_color(double *ret_red, double *ret_green, double *ret_blue);

// Reads one key; without a terminal, one line holding one character. t is a timeout (USEC_INFINITY:
// none). Returns 0, -ETIMEDOUT, -EIO at end of file, -EBADMSG for a line of another length, or -errno.
int read_one_char(FILE *f, char *ret, usec_t t, bool *need_newline);
// Waits for a key; false only for "q".
bool any_key_to_proceed(void);
// Asks until one of the replies is typed. Returns 0 or the error of reading.
int ask_char(char *ret, const char *replies, const char *fmt, ...) _printf_(3, 4);
// Asks for one line. Returns 0, -EIO at end of file, or the error of reading.
int ask_string(char **ret, const char *text, ...) _printf_(2, 3);
// Prints entries as a numbered menu in columns, pausing after every screenful. Returns 0 or -ENOMEM.
int show_menu(char **entries, unsigned n_columns, unsigned width, unsigned percentage);
// Erases the n characters before the cursor with backspace, space, backspace each; nothing for a
// negative fd. Returns 0, -ENOMEM (logged), or the error of writing.
int backspace_chars(int ttyfd, size_t n);

// The path of the peer of a pseudo-terminal master. Returns 0, -ENOMEM, or -errno.
int ptsname_malloc(int fd, char **ret);
// A new unlocked pseudo-terminal master, and its peer's path when asked. Returns the descriptor,
// -EINVAL for a peer outside /dev/pts, or -errno.
int openpt_allocate(int flags, char **ret_peer);
// Opens the peer of a master without a path lookup. Returns the descriptor, -EOPNOTSUPP when the
// kernel cannot, -EIO when it keeps failing with EIO, or -errno.
int pty_open_peer_racefree(int fd, int mode);
// The same, falling back to the peer's path.
int pty_open_peer(int fd, int mode);
// openpt_allocate() inside the namespaces and root of pid; the peer's path is valid there. Returns the
// descriptor, or the errors of opening the namespaces, forking, the helpers and receiving.
int openpt_allocate_in_namespace(pid_t pid, int flags, char **ret_peer);
// open_terminal() inside the namespaces and root of pid. Returns the descriptor or an error as above.
int open_terminal_in_namespace(pid_t pid, const char *name, int mode);

#ifdef __cplusplus
}
#endif

// The sequences of the color mode in use; "" when colors are off.
static inline const char *ansi_color(const char *seq) {
        return get_color_mode() != COLOR_OFF ? seq : "";
}
static inline const char *ansi_normal(void) {
        return get_color_mode() != COLOR_OFF ? ANSI_NORMAL : "";
}
static inline const char *ansi_highlight(void) {
        return get_color_mode() != COLOR_OFF ? ANSI_HIGHLIGHT : "";
}
static inline const char *ansi_blue(void) {
        return get_color_mode() != COLOR_OFF ? ANSI_BLUE : "";
}
static inline const char *ansi_grey(void) {
        ColorMode m = get_color_mode();
        return m == COLOR_OFF ? "" : m == COLOR_16 ? ANSI_GREY_16 : ANSI_GREY_256;
}
static inline const char *ansi_underline(void) {
        return underline_enabled() ? ANSI_UNDERLINE_ON : "";
}
