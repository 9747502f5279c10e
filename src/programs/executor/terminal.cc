// The unit's terminal: a session of the process's own, the terminal acquired as its controlling one
// or opened for output, and handed to the unit's user.
#include "terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include "fs-util.h"
#include "log.h"
#include "terminal-util.h"
#include "user-util.h"

namespace executor {

bool input_takes_terminal(const Invocation &inv) {
        if (inv.params.stdin_fd >= 0 || !(inv.params.flags & EXEC_TTY_STDIN))
                return false;
        ExecInput i = inv.context.std_input;
        return i == EXEC_INPUT_TTY || i == EXEC_INPUT_TTY_FORCE || i == EXEC_INPUT_TTY_FAIL;
}

int become_session_leader(const Invocation &inv) {
        if (inv.context.same_pgrp)
                return 0;
        return setsid() < 0 ? -errno : 0;
}

int acquire_input_terminal(const Invocation &inv) {
        const char *path = exec_context_tty_path(&inv.context);
        if (!path)
                return -EINVAL;
        AcquireTerminalFlags mode = inv.context.std_input == EXEC_INPUT_TTY_FORCE  ? ACQUIRE_TERMINAL_FORCE
                                    : inv.context.std_input == EXEC_INPUT_TTY_FAIL ? ACQUIRE_TERMINAL_TRY
                                                                                   : ACQUIRE_TERMINAL_WAIT;
        // Waiting has no limit of its own: the start's time-out ends it.
        int fd = acquire_terminal(path, mode, USEC_INFINITY);
        if (fd == -EPERM)
                log_error("Terminal %s is the controlling terminal of another session.", path);
        else if (fd == -ENOTTY)
                log_error("TTYPath=%s is not a terminal.", path);
        return fd;
}

int open_output_terminal(const Invocation &inv) {
        const char *path = exec_context_tty_path(&inv.context);
        if (!path)
                return -EINVAL;
        int fd = open_terminal(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd == -ENOTTY)
                log_error("TTYPath=%s is not a terminal.", path);
        return fd;
}

int hand_terminal_to_user(const Invocation &inv, uid_t uid) {
        if (!input_takes_terminal(inv) || !isatty_safe(STDIN_FILENO))
                return 0;
        // The unit's user may write to its terminal and the tty group may send to it, as at a login.
        if (int r = fchmod_and_chown_with_fallback(STDIN_FILENO, nullptr, 0620, uid_is_valid(uid) ? uid : 0,
                                                   GID_INVALID);
            r < 0)
                return log_error_errno(r, "Failed to hand the terminal to the unit's user: %m"), EXIT_STDIN;
        return 0;
}

} // namespace executor
