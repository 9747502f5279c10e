// Terminals: opening and controlling them, their identity, and colors and capabilities.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <sys/types.h>

#include "macro.h"

// Color sequences of log priorities.
#define ANSI_NORMAL "\033[0m"
#define ANSI_HIGHLIGHT "\033[0;1;39m"
#define ANSI_HIGHLIGHT_RED "\033[0;1;31m"
#define ANSI_HIGHLIGHT_GREEN "\033[0;1;32m"
#define ANSI_RED "\033[0;31m"
#define ANSI_GREEN "\033[0;32m"
#define ANSI_HIGHLIGHT_YELLOW_16 "\033[0;1;33m"
#define ANSI_HIGHLIGHT_YELLOW_256 "\033[0;1;38:5:185m"
#define ANSI_GREY_16 "\033[0;90m"
#define ANSI_GREY_256 "\033[0;38;5;245m"

typedef enum ColorMode {
        COLOR_OFF,   // no escape sequences at all
        COLOR_16,    // only the 16 basic colors
        COLOR_256,   // 256-color palette sequences
        COLOR_24BIT, // 24-bit color
        _COLOR_MODE_MAX,
        _COLOR_MODE_INVALID = -EINVAL,
} ColorMode;

#ifdef __cplusplus
extern "C" {
#endif

// isatty() that counts a hung-up terminal (EIO) as a terminal.
bool isatty_safe(int fd);
// Opens a terminal device, retrying while the kernel is still closing it. Returns the
// descriptor, -EIO when it keeps failing with EIO, -ENOTTY when it is no terminal, or -errno.
int open_terminal(const char *name, int mode);

// The controlling terminal's device number from /proc/<pid>/stat (pid 0: the caller). Returns 0,
// -ENXIO when there is none, -EIO for a stat line that cannot be read, or -errno. d may be NULL.
int get_ctty_devnr(pid_t pid, dev_t *d);
// Its name below /dev ("pts/3", "tty1"), either output may be NULL. Returns 0, -ENXIO when there is
// none, -EINVAL for a device outside /dev, or -errno.
int get_ctty(pid_t pid, dev_t *ret_devnr, char **ret);

// Whether standard output and error are both terminals; cached.
bool on_tty(void);
// Whether standard output and error both are /dev/null; cached.
bool on_dev_null(void);
// Forgets the cached answers about the standard streams and the color mode.
void reset_terminal_feature_caches(void);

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

#ifdef __cplusplus
}
#endif
