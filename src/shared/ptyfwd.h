// Forwarding a pseudo-terminal to the user's terminal inside an event loop: keystrokes to the master,
// its output to standard output, window sizes passed on, Ctrl-] three times within a second to leave,
// hang-ups of either side, and an optional background tint and window title.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "macro.h"
#include "vexmora/vx-event.h"

typedef enum PtyForwardFlags : unsigned {
        PTY_FORWARD_READ_ONLY = 1 << 0,              // only master output to standard output; input untouched
        PTY_FORWARD_IGNORE_VHANGUP = 1 << 1,         // a hang-up of the program's side does not end the session
        PTY_FORWARD_IGNORE_INITIAL_VHANGUP = 1 << 2, // ... until the program wrote something
        PTY_FORWARD_DUMB_TERMINAL = 1 << 3,          // no background, title or sequence processing
} PtyForwardFlags;

typedef struct PtyForward PtyForward;

// Called once when forwarding ends, with 0, -ECANCELED for the escape keys, or the error that ended it;
// the user's terminal is restored by then. Its result is handed back to the loop.
typedef int (*PtyForwardHandler)(PtyForward *f, int rcode, void *userdata);

#ifdef __cplusplus
FLAGS_OPERATORS(PtyForwardFlags)

extern "C" {
#endif

// Forwards master (borrowed: the caller closes it) in event (NULL: the thread's default loop). Without
// PTY_FORWARD_READ_ONLY standard input and output are reopened non-blocking and the terminal is made
// raw. PTY_FORWARD_DUMB_TERMINAL is added when standard output is no terminal or colours are off.
// Returns 0, or the error of the step that failed, with everything undone.
int pty_forward_new(vx_event *event, int master, PtyForwardFlags flags, PtyForward **ret);
// Ends forwarding (restoring the terminal) and frees f. Returns NULL.
PtyForward *pty_forward_free(PtyForward *f);

void pty_forward_set_handler(PtyForward *f, PtyForwardHandler handler, void *userdata);
// The last byte written to standard output. Returns 0, or -ENXIO before the first.
int pty_forward_get_last_char(PtyForward *f, char *ch);

// Setting PTY_FORWARD_IGNORE_VHANGUP; clearing it looks at the master at once, so that a hang-up that
// happened meanwhile ends forwarding. Returns 0, or the error that ended forwarding.
int pty_forward_set_ignore_vhangup(PtyForward *f, bool b);
bool pty_forward_get_ignore_vhangup(PtyForward *f);
bool pty_forward_is_done(PtyForward *f);
// Ends forwarding as soon as everything the program wrote reached the output. Returns whether that is
// the case already.
bool pty_forward_drain(PtyForward *f);

// Returns 0 or the first error of setting a source's priority.
int pty_forward_set_priority(PtyForward *f, int64_t priority);
// Sets the program's window size (UINT_MAX: keep that value); from then on the user's terminal size is
// no longer passed on. Returns 0, -ERANGE for a value outside 1..65535, or -errno.
int pty_forward_set_width_height(PtyForward *f, unsigned width, unsigned height);

// An SGR background parameter ("48;2;R;G;B"), applied at the start and whenever the program resets
// its colours. Returns 1 when changed, 0 when equal, or -ENOMEM.
int pty_forward_set_background_color(PtyForward *f, const char *color);
// The window title while forwarding (at most 128 columns, control characters dropped), restored
// afterwards. Returns 0, -EBUSY once forwarding started, or -ENOMEM.
int pty_forward_set_title(PtyForward *f, const char *title);
int pty_forward_set_titlef(PtyForward *f, const char *format, ...) _printf_(2, 3);
// Put before every title the program sets (control characters dropped). Returns as
// pty_forward_set_background_color().
int pty_forward_set_title_prefix(PtyForward *f, const char *prefix);

#ifdef __cplusplus
}

#include "owned.h"

using OwnedPtyForward = Owned<PtyForward, pty_forward_free>;
#endif
