// Broadcast messages to the terminals of logged-in users.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Whether the message goes to tty; is_local is true for a login without a remote address.
typedef bool (*WallFilter)(const char *tty, bool is_local, void *userdata);

// Writes message (required) with a header naming sender (NULL: the login name), the host and
// origin_terminal (NULL: standard input's terminal, if any) to every terminal of utmp's user
// processes or, without a utmp file, of the login manager's sessions, those filter accepts when it
// is given. Control characters of message and sender are written as \xNN (tab kept, newline as
// "\r\n"). Returns 0, the first error met while writing (the other terminals are still written), an
// error reading utmp or the session list, or -ENOMEM.
int wall(const char *message, const char *sender, const char *origin_terminal, WallFilter filter, void *userdata);

// Writes message to the terminal device tty within 50 ms of starting. Returns 0, -ENOTTY when tty is
// no terminal, -ETIME when the terminal stopped taking output, or -errno.
int write_to_terminal(const char *tty, const char *message);

#ifdef __cplusplus
}
#endif
