// The unit's terminal: the session that takes it, standard input and output on it, and its owner.
#pragma once

#include <sys/types.h>

#include "invocation.h"

namespace executor {

// Whether standard input is the unit's terminal: StandardInput=tty, tty-force or tty-fail for a
// command that may read it (the others read nothing), with no descriptor handed in instead.
bool input_takes_terminal(const Invocation &inv);

// A session of the process's own, the precondition of a controlling terminal, unless the unit's
// processes stay in the manager's process group. Returns 0 or -errno.
int become_session_leader(const Invocation &inv);

// The terminal opened read-write and made the controlling terminal: waited for while another
// session holds it (tty), taken from that session (tty-force) or refused (tty-fail, -EPERM).
// Returns the descriptor, -ENOTTY when the path is no terminal, or -errno.
int acquire_input_terminal(const Invocation &inv);

// The terminal opened for writing only, for output that goes to it while input does not come from
// it. Returns the descriptor, -ENOTTY when the path is no terminal, or -errno.
int open_output_terminal(const Invocation &inv);

// The terminal standard input took given to the unit's user (group kept, mode 0620), before the
// identity switch; nothing that is no terminal is touched. Returns 0 or the exit status.
int hand_terminal_to_user(const Invocation &inv, uid_t uid);

} // namespace executor
