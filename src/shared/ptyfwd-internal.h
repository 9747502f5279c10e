// The record behind PtyForward and the scanners of its input and output, shared by the forwarder's
// modules and reached by the tests; not part of the interface.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <termios.h>

#include "ptyfwd.h"
#include "time-util.h"

// Where the output scanner stands between bytes.
typedef enum AnsiState {
        ANSI_STATE_TEXT,
        ANSI_STATE_ESCAPE,          // ESC seen
        ANSI_STATE_CSI,             // inside ESC [ …
        ANSI_STATE_OSC,             // inside ESC ] …
        ANSI_STATE_NEWLINE,         // line feed seen
        ANSI_STATE_CARRIAGE_RETURN, // carriage return seen
        _ANSI_STATE_INVALID = -EINVAL,
} AnsiState;

#define PTY_FORWARD_BUFFER_SIZE 2048U
// Collected sequence parameters beyond this are not analysed.
#define PTY_FORWARD_SEQUENCE_MAX 191U
// Ctrl-] pressed this often within the window leaves.
#define PTY_FORWARD_ESCAPE_CHAR '\x1d'
#define PTY_FORWARD_ESCAPE_WINDOW_USEC USEC_PER_SEC

struct PtyForward {
        vx_event *event;

        int input_fd;
        int output_fd;
        int master;

        PtyForwardFlags flags;

        vx_event_source *stdin_event_source;
        vx_event_source *stdout_event_source;
        vx_event_source *master_event_source;
        vx_event_source *sigwinch_event_source;

        struct termios saved_stdin_attr;
        struct termios saved_stdout_attr;

        bool close_input_fd : 1;
        bool close_output_fd : 1;
        bool saved_stdin : 1;
        bool saved_stdout : 1;
        bool stdin_readable : 1;
        bool stdin_hangup : 1;
        bool stdout_writable : 1;
        bool stdout_hangup : 1;
        bool master_readable : 1;
        bool master_writable : 1;
        bool master_hangup : 1;
        bool read_from_master : 1;
        bool done : 1;
        bool drain : 1;
        bool last_char_set : 1;

        char last_char;

        char in_buffer[PTY_FORWARD_BUFFER_SIZE];
        size_t in_buffer_full;

        char *out_buffer;
        size_t out_buffer_size;
        size_t out_buffer_full;

        usec_t escape_timestamp;
        unsigned escape_counter;

        PtyForwardHandler handler;
        void *userdata;

        char *background_color;

        AnsiState ansi_state;
        char *csi_sequence;
        char *osc_sequence;

        char *title;
        char *title_prefix;
};

#ifdef __cplusplus
extern "C" {
#endif

// Feeds n typed bytes, read at time now (CLOCK_MONOTONIC), to the escape detector. Returns true when
// they complete the escape sequence.
bool pty_forward_escape_scan(PtyForward *f, const char *buffer, size_t n, usec_t now);
// Runs the output scanner over the out buffer from offset to its end, inserting the background and
// the prefixed titles; the state carries over to the next call. Returns 0 or -ENOMEM (logged).
int pty_forward_ansi_scan(PtyForward *f, size_t offset);

#ifdef __cplusplus
}

// A copy of the n bytes at s without control characters (C0, DEL, and C1 as UTF-8), as the text of an
// OSC sequence must be. NULL when memory runs out.
char *pty_forward_strip_controls(const char *s, size_t n);
#endif
